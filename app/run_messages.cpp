/*
 * Turns the way a shrink run ended into the text, style and title of one message box.
 */
#include "app/run_messages.h"

RunMessage messageFor(const shrink::RunOutcome &outcome, const std::vector<platform::FileName> &pictures)
{
    using End = shrink::RunOutcome::End;
    switch (outcome.end) {
    // Completed leaves the switch for the return below it; the other endings return from their own
    // case.
    case End::Completed:
        break;
    // `entry` is used as an index into `pictures` unchecked, so the caller must pass the same list
    // the run worked on.
    case End::Stopped:
        return {QStringLiteral("圖形轉換到 [ ") + pictures[size_t(outcome.entry)].text +
                    QStringLiteral(" ] 出現錯誤，請確定此圖形是否故障"),
                forms::MessageStyle::Exclamation, QStringLiteral("圖形錯誤提示")};
    case End::FolderBusy:
        return {QStringLiteral("另一個視窗正在縮小此資料夾內的圖形，請稍後再試"), forms::MessageStyle::Exclamation,
                QStringLiteral("圖形錯誤提示")};
    case End::Closed:
        return {QString(), forms::MessageStyle::Information, QString()};
    case End::ImagingCannotStart:
        return {QStringLiteral("圖形縮小時˙發生錯誤！"), forms::MessageStyle::Critical, QStringLiteral("縮圖錯誤")};
    }
    return {QStringLiteral("完成資料夾內，所有圖形縮小"), forms::MessageStyle::Information, QStringLiteral("完成提示")};
}
