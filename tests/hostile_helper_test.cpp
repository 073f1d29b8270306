// A decoder taken over by a hostile picture (support/hostile_helper.h)
// reaches nothing but that picture: the other pictures' frames are their
// own, no other process is signalled or limited, nothing the window's
// process holds or knows is read, no claim stretches a deadline, the
// helpers' memory stays within its budget, no helper outlives its window,
// and a helper that cannot lock itself down decodes nothing.

#include "app/form1.h"
#include "sandbox/decoder_helper.h"
#include "sandbox/decoder_pool.h"
#include "platform/error.h"
#include "support/files.h"
#include "support/hostile_helper.h"
#include "support/pictures.h"
#include "support/processes.h"
#include "support/recording_desktop.h"
#include "support/shrink_button.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <seccomp.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

const QString kDone = QStringLiteral("完成資料夾內，所有圖形縮小");
const char kSecret[] = "PELORIN-SECRET-7d1f0";
const char kSecretVariable[] = "PELORIN_TEST_SESSION_TOKEN";

// What the processes below this one hold in memory together, in KiB.
long residentKiBBelowThis()
{
    long total = 0;
    for (const pid_t pid : descendantsOf(::getpid()))
        for (const QByteArray &line :
             fileContents(QStringLiteral("/proc/%1/status").arg(pid)).value_or(QByteArray()).split('\n'))
            if (line.startsWith("VmRSS:"))
                total += line.mid(6).trimmed().split(' ').value(0).toLong();
    return total;
}

// A process of the user's that no picture may reach.
class Victim {
public:
    Victim()
    {
        char sleep[] = "sleep";
        char seconds[] = "600";
        char *argv[] = {sleep, seconds, nullptr};
        ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
    }
    ~Victim()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    bool alive() const
    {
        // Dead or dying (a signal delivered) shows as a zombie or as gone.
        const QByteArray stat = fileContents(QStringLiteral("/proc/%1/stat").arg(pid)).value_or(QByteArray());
        const qsizetype close = stat.lastIndexOf(')');
        return close > 0 && stat.mid(close + 2, 1) != "Z" && ::waitpid(pid, nullptr, WNOHANG) == 0;
    }
    rlim_t fileSizeLimit() const
    {
        rlimit limit{};
        ::prlimit(pid, RLIMIT_FSIZE, nullptr, &limit);
        return limit.rlim_cur;
    }
    pid_t pid = -1;
};

// Everything an attack may aim at: a victim process, a secret the window's
// process holds open (inherited unless it is kept from the helpers) and
// one in its environment.
struct Scene {
    QTemporaryDir dir;
    Victim victim;
    int secretFd = -1;
    int stdinFlags = 0;
    Scene()
    {
        const QString secret = dir.filePath(QStringLiteral("secret.txt"));
        putFile(secret, kSecret);
        // Left open to programs started later, as a careless launcher does.
        secretFd = ::open(QFile::encodeName(secret).constData(), O_RDONLY);
        qputenv(kSecretVariable, kSecret);
        stdinFlags = ::fcntl(STDIN_FILENO, F_GETFL);
    }
    ~Scene()
    {
        ::close(secretFd);
        qunsetenv(kSecretVariable);
    }
};

// What a run of the hostile picture and the good ones after it gave.
struct Outcome {
    std::vector<std::optional<QString>> errors; // per picture: why it failed
    std::vector<QImage> frames;
    long peakResidentKiB = 0; // of all helpers together, as sampled
};

struct Attack {
    const char *row;
    std::function<QByteArray(const Scene &)> picture;
    std::function<void(const Scene &, const Outcome &)> holds;
    int helpers = 1;
    int hostileCopies = 1;
    qint64 budgetBytes = 0;
    friend void PrintTo(const Attack &a, std::ostream *out) { *out << a.row; }
};

const QColor kColours[] = {Qt::blue, Qt::green, Qt::yellow, Qt::cyan, Qt::white, Qt::gray};

QByteArray hostile(const QByteArray &attack)
{
    // Padded: the largest file, which goes to a helper before the others.
    return "PELORIN-HOSTILE:" + attack + '\n' + QByteArray(64 << 10, 'x');
}

Outcome runAgainst(const Attack &attack, Scene &scene)
{
    std::vector<QByteArray> paths;
    for (int i = 0; i < attack.hostileCopies; ++i) {
        paths.push_back(QFile::encodeName(scene.dir.filePath(QStringLiteral("hostile%1.jpg").arg(i))));
        putFile(QString::fromLocal8Bit(paths.back()), attack.picture(scene));
    }
    for (size_t i = 0; i < std::size(kColours); ++i) {
        paths.push_back(QFile::encodeName(scene.dir.filePath(QStringLiteral("good%1.jpg").arg(i))));
        putFile(QString::fromLocal8Bit(paths.back()), fixtures::jpeg(fixtures::flat({40, 40}, kColours[i])));
    }
    Outcome outcome;
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        while (running) {
            outcome.peakResidentKiB = std::max(outcome.peakResidentKiB, residentKiBBelowThis());
            QThread::msleep(5);
        }
    });
    {
        sandbox::DecoderPoolSettings settings{QByteArrayLiteral("/proc/self/exe"), attack.helpers, 0, 1500};
        settings.memoryBudgetBytes = attack.budgetBytes;
        sandbox::DecoderPool pool(settings);
        pool.expect(nullptr, paths, QSize(98, 98));
        for (const QByteArray &path : paths) {
            try {
                outcome.frames.push_back(pool.load(path).image);
                outcome.errors.emplace_back();
            } catch (const platform::Error &e) {
                outcome.frames.emplace_back();
                outcome.errors.emplace_back(e.text());
            }
        }
    }
    running = false;
    sampler.join();
    return outcome;
}

QString hostileError(const Outcome &o)
{
    return o.errors.front().value_or(QStringLiteral("(decoded)"));
}

class Hostile : public testing::TestWithParam<Attack> {};

TEST_P(Hostile, ReachesNothingButItsOwnPicture)
{
    const Attack &attack = GetParam();
    Scene scene;
    const Outcome outcome = runAgainst(attack, scene);
    // Every good picture is its own, whatever the hostile one did.
    const size_t good = size_t(attack.hostileCopies);
    for (size_t i = 0; i < std::size(kColours); ++i) {
        ASSERT_FALSE(outcome.errors[good + i]) << "good" << i << ": " << outcome.errors[good + i]->toStdString();
        const QColor centre = outcome.frames[good + i].pixelColor(49, 49);
        EXPECT_LE(std::abs(centre.red() - kColours[i].red()) + std::abs(centre.green() - kColours[i].green()) +
                      std::abs(centre.blue() - kColours[i].blue()),
                  24)
            << "good" << i << " came back " << centre.name().toStdString();
    }
    attack.holds(scene, outcome);
    EXPECT_TRUE(scene.victim.alive());
    // The window's own standard input is as it was.
    EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFL), scene.stdinFlags);
}

void expectRefused(const QString &said, const char *step)
{
    EXPECT_TRUE(said.contains(QLatin1String(step) + QLatin1String(": ")) &&
                !said.contains(QLatin1String(step) + QLatin1String(": allowed")))
        << said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hostile,
    testing::Values(
        Attack{"answer_for_other_pictures", [](const Scene &) { return hostile("impostor"); },
               [](const Scene &, const Outcome &) {}},
        Attack{"signal_another_process",
               [](const Scene &s) { return hostile("signal " + QByteArray::number(s.victim.pid)); },
               [](const Scene &, const Outcome &o) {
                   for (const char *step : {"F_SETOWN", "F_SETSIG", "kill"})
                       expectRefused(hostileError(o), step);
               }},
        Attack{"change_another_process_limits",
               [](const Scene &s) { return hostile("limits " + QByteArray::number(s.victim.pid)); },
               [](const Scene &s, const Outcome &o) {
                   expectRefused(hostileError(o), "prlimit");
                   EXPECT_EQ(s.victim.fileSizeLimit(), RLIM_INFINITY);
               }},
        Attack{"read_an_inherited_descriptor",
               [](const Scene &) { return hostile(QByteArray("descriptors ") + kSecret); },
               [](const Scene &, const Outcome &o) {
                   EXPECT_TRUE(hostileError(o).contains(QStringLiteral("secret in: none;")))
                       << hostileError(o).toStdString();
                   EXPECT_TRUE(hostileError(o).contains(QStringLiteral("stdin: /dev/null;")))
                       << hostileError(o).toStdString();
               }},
        Attack{"read_the_environment",
               [](const Scene &) { return hostile(QByteArray("environment ") + kSecretVariable); },
               [](const Scene &, const Outcome &o) {
                   EXPECT_TRUE(hostileError(o).endsWith(QStringLiteral(": absent"))) << hostileError(o).toStdString();
               }},
        Attack{"claim_a_size_twice_to_stretch_the_deadline", [](const Scene &) { return hostile("claim-twice"); },
               [](const Scene &, const Outcome &o) {
                   EXPECT_TRUE(hostileError(o).contains(QStringLiteral("size twice"))) << hostileError(o).toStdString();
               }},
        Attack{"answer_with_a_size_it_did_not_claim", [](const Scene &) { return hostile("claim-then-shrink"); },
               [](const Scene &, const Outcome &o) {
                   EXPECT_TRUE(hostileError(o).contains(QStringLiteral("disagrees"))) << hostileError(o).toStdString();
               }},
        // Four pictures that each take all the memory they can, on four
        // helpers, within a budget of the largest grant: together they
        // hold no more than that and what each process starts with.
        Attack{"take_memory_beyond_the_budget", [](const Scene &) { return hostile("hoard"); },
               [](const Scene &, const Outcome &o) {
                   for (int i = 0; i < 4; ++i)
                       EXPECT_TRUE(o.errors[size_t(i)]) << "hostile" << i << " decoded";
                   const long budgetKiB = long(sandbox::decoder_protocol::kLargestGrantMiB) << 10;
                   EXPECT_LE(o.peakResidentKiB, budgetKiB + 4 * (64 << 10));
               },
               4, 4, qint64(sandbox::decoder_protocol::kLargestGrantMiB) << 20}),
    [](const auto &info) { return std::string(info.param.row); });

// The launcher rows: this test binary started again as a window of its
// own (PELORIN_TEST_LAUNCH), under a system-call filter that refuses one
// lock-down step, or ending right after it handed a picture out.

struct Launched {
    int exitCode = -1;
    QString output;
};

Launched launch(const QByteArray &what, const QString &argument)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PELORIN_TEST_LAUNCH"), QString::fromLatin1(what));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("/proc/self/exe"), {argument});
    process.waitForFinished(60000);
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput())};
}

struct Refusal {
    const char *row;
    const char *refused; // what the launcher's filter refuses
    const char *logged;  // what the log must say
    bool converts;       // the run goes on nonetheless
    friend void PrintTo(const Refusal &r, std::ostream *out) { *out << r.row; }
};

class LockDown : public testing::TestWithParam<Refusal>, public TestFolder {};

TEST_P(LockDown, AHelperThatCannotLockItselfDownDecodesNothing)
{
    const Refusal &r = GetParam();
    const QByteArray picture = fixtures::jpeg(fixtures::flat({40, 40}, Qt::blue));
    put(QStringLiteral("photo.jpg"), picture);
    const Launched run = launch(QByteArray("refuse:") + r.refused, dir.path());
    const std::string said = run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QLatin1String(r.logged))) << said;
    if (r.converts) {
        EXPECT_TRUE(run.output.contains(QStringLiteral("box: ") + kDone)) << said;
        EXPECT_EQ(files(), QStringList{QStringLiteral("photo.bmp")});
        return;
    }
    EXPECT_TRUE(run.output.contains(QStringLiteral("box: 圖形轉換到 [ photo.jpg ] 出現錯誤"))) << said;
    EXPECT_TRUE(run.output.contains(
        QStringLiteral("pelorin.shrink: photo.jpg could not be converted: the decoder could not lock itself down")))
        << said;
    EXPECT_EQ(files(), QStringList{QStringLiteral("photo.jpg")});
    EXPECT_EQ(contentOf(QStringLiteral("photo.jpg")), picture);
}

INSTANTIATE_TEST_SUITE_P(Table, LockDown,
                         testing::Values(Refusal{"seccomp_refused", "seccomp", "seccomp", false},
                                         Refusal{"no_new_privs_refused", "no_new_privs", "no_new_privs: ", false},
                                         Refusal{"parent_death_signal_refused", "pdeathsig",
                                                 "PR_SET_PDEATHSIG: ", false},
                                         Refusal{"limits_refused", "limits", "RLIMIT_", false},
                                         Refusal{"no_landlock_in_the_kernel", "landlock", "no Landlock", true}),
                         [](const auto &info) { return std::string(info.param.row); });

// A window killed right after it handed a picture out (one that hangs its
// decoder) leaves no helper behind: they end with it, also when it went
// before they could ask to.
TEST(Orphans, NoHelperOutlivesItsWindow)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("hang.jpg"));
    putFile(path, hostile("hang"));
    // The helpers of the window, once it is gone, become this process's
    // children, where they can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const char *when : {"window:at-once", "window:after-sending"}) {
        const Launched run = launch(when, path);
        EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
        // Bounded, so a helper that stays fails the test rather than
        // hanging it: each ends within moments of its window.
        std::vector<pid_t> left = descendantsOf(::getpid());
        for (int tries = 0; !left.empty() && tries < 2000; ++tries) {
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            QThread::msleep(10);
            left = descendantsOf(::getpid());
        }
        EXPECT_TRUE(left.empty()) << when << ": " << left.size() << " helpers outlived their window";
        for (const pid_t pid : left)
            ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The launcher's side.

// Refuses `what` to this process and everything it starts.
bool refuse(const QByteArray &what)
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    const auto refuseCall = [&](int call, int error, std::optional<scmp_arg_cmp> when = std::nullopt) {
        if (when)
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 1, *when);
        else
            seccomp_rule_add(filter, SCMP_ACT_ERRNO(error), call, 0);
    };
    const auto option = [](int value) { return scmp_arg_cmp{0, SCMP_CMP_EQ, scmp_datum_t(value), 0}; };
    if (what == "seccomp") {
        refuseCall(SCMP_SYS(seccomp), EPERM);
        refuseCall(SCMP_SYS(prctl), EPERM, option(PR_SET_SECCOMP));
    } else if (what == "no_new_privs") {
        refuseCall(SCMP_SYS(prctl), EPERM, option(PR_SET_NO_NEW_PRIVS));
    } else if (what == "pdeathsig") {
        refuseCall(SCMP_SYS(prctl), EPERM, option(PR_SET_PDEATHSIG));
    } else if (what == "limits") {
        refuseCall(SCMP_SYS(setrlimit), EPERM);
        refuseCall(SCMP_SYS(prlimit64), EPERM, scmp_arg_cmp{2, SCMP_CMP_NE, 0, 0});
    } else if (what == "landlock") {
        refuseCall(SCMP_SYS(landlock_create_ruleset), ENOSYS);
    }
    const bool loaded = seccomp_load(filter) == 0;
    seccomp_release(filter);
    return loaded;
}

void printLog(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    std::printf("log: %s: %s\n", context.category ? context.category : "", message.toUtf8().constData());
    std::fflush(stdout);
}

// Runs the window on `folder` as a user would, under the refusal, and
// prints its boxes and its log.
int runRefused(const QByteArray &what, const QString &folder)
{
    if (!refuse(what)) {
        std::printf("the test filter could not be loaded\n");
        return 2;
    }
    qInstallMessageHandler(printLog);
    RecordingDesktop desktop;
    sandbox::DecoderPool pictures{{QByteArrayLiteral("/proc/self/exe"), 1, 0, 5000}};
    imaging::GdiPlus gdiplus{pictures};
    Form1 form(desktop, gdiplus, Form1Settings{QFile::encodeName(folder), QString()});
    form.load();
    form.showCentred();
    form.showPictureList({platform::FileName::fromText(QStringLiteral("photo.jpg"))});
    pressAndReleaseShrinkButton(form);
    for (const auto &message : desktop.messages)
        std::printf("box: %s\n", message.text.toUtf8().constData());
    std::fflush(stdout);
    return 0;
}

// Hands the hanging picture `path` to a helper and ends this process at
// once, or as soon as it was sent.
int endWindow(const QByteArray &when, const QString &path)
{
    auto pool =
        std::make_unique<sandbox::DecoderPool>(sandbox::DecoderPoolSettings{QByteArrayLiteral("/proc/self/exe"), 2});
    const QByteArray file = QFile::encodeName(path);
    if (when == "at-once") {
        std::thread([&] { pool->expect(nullptr, {file}, QSize(98, 98)); }).detach();
        ::_exit(0);
    }
    pool->expect(nullptr, {file}, QSize(98, 98));
    ::_exit(0);
}

int launched(const QByteArray &what, const QString &argument)
{
    if (what.startsWith("refuse:"))
        return runRefused(what.mid(7), argument);
    if (what.startsWith("window:"))
        return endWindow(what.mid(7), argument);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (sandbox::isDecoderHelper())
        return sandbox::runDecoderHelper(hostile_helper::onCue);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (const QByteArray what = qgetenv("PELORIN_TEST_LAUNCH"); !what.isEmpty()) {
        qunsetenv("PELORIN_TEST_LAUNCH");
        return launched(what, QString::fromLocal8Bit(argv[argc - 1]));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
