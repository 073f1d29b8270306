// Every picture in crashers/ must fail cleanly: the decoder raises its
// error (a file damaged or beyond a limit), and neither crashes, hangs nor
// returns a picture. Probing may pass a file whose damage lies past its
// header; decoding it may not.

#include "codecs/decoders.h"
#include "platform/error.h"
#include "support/files.h"
#include "support/printers.h"

#include <QDir>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> crasherNames()
{
    std::vector<std::string> names;
    for (const QString &name : QDir(QStringLiteral(PELORIN_CRASHERS_DIR)).entryList(QDir::Files, QDir::Name))
        if (!name.endsWith(QStringLiteral(".md")))
            names.push_back(name.toStdString());
    return names;
}

class Crasher : public testing::TestWithParam<std::string> {};

TEST_P(Crasher, FailsCleanly)
{
    const std::optional<QByteArray> contents =
        fileContents(QDir(QStringLiteral(PELORIN_CRASHERS_DIR)).filePath(QString::fromStdString(GetParam())));
    ASSERT_TRUE(contents);
    const QByteArray &data = *contents;
    try {
        const codecs::Picture picture = codecs::decodePicture(data, QSize(98, 98));
        FAIL() << "decoded to a picture of " << picture.image.width() << " x " << picture.image.height();
    } catch (const platform::Error &e) {
        EXPECT_TRUE(e.code() == platform::ErrorCode::NotAPicture || e.code() == platform::ErrorCode::Limit)
            << platform::errorCodeName(e.code()) << ": " << e.what();
    }
}

TEST(Crashers, AreThere)
{
    EXPECT_FALSE(crasherNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Named, Crasher, testing::ValuesIn(crasherNames()),
                         [](const auto &info) { return rowName(info.param); });

} // namespace
