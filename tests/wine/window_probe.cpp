// Looks at pelorin.exe's window from another process, through the calls a
// Windows program (or the system itself) uses, for the end-to-end test.
//
// Usage: window_probe owner   the box the window shows: owned by it, over
//                             it, above it, and without a taskbar button
//        window_probe alive N while the window works: N tries, 50 ms apart,
//                             of WM_NULL with SMTO_ABORTIFHUNG (1 s) and
//                             IsHungAppWindow; stops early when a box
//                             shows or the window goes
//        window_probe close   posts WM_CLOSE to the window, as the system
//                             does when asked to close it
// Each prints what it saw; exit status 0 when all was as it should be.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const wchar_t kTitle[] = L"Pelorin v1";

HWND mainWindow()
{
    for (int i = 0; i < 200; ++i) {
        if (HWND w = FindWindowW(nullptr, kTitle))
            return w;
        Sleep(50);
    }
    return nullptr;
}

struct Search {
    HWND main;
    DWORD process;
    HWND found;
};

// Another visible top-level window of the main window's process: a box.
HWND otherWindow(HWND main)
{
    Search search{main, 0, nullptr};
    GetWindowThreadProcessId(main, &search.process);
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto *s = reinterpret_cast<Search *>(p);
            DWORD process = 0;
            GetWindowThreadProcessId(w, &process);
            if (w != s->main && process == s->process && IsWindowVisible(w)) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        LPARAM(&search));
    return search.found;
}

int owner()
{
    HWND main = mainWindow();
    if (!main) {
        std::puts("FAIL: no window");
        return 1;
    }
    HWND box = nullptr;
    for (int i = 0; i < 200 && !(box = otherWindow(main)); ++i)
        Sleep(50);
    if (!box) {
        std::puts("FAIL: no box");
        return 1;
    }
    RECT w{}, b{};
    GetWindowRect(main, &w);
    GetWindowRect(box, &b);
    const POINT centre{(b.left + b.right) / 2, (b.top + b.bottom) / 2};
    bool above = false;
    for (HWND next = GetWindow(box, GW_HWNDNEXT); next; next = GetWindow(next, GW_HWNDNEXT))
        if (next == main) {
            above = true;
            break;
        }
    const bool owned = GetWindow(box, GW_OWNER) == main;
    const bool over = PtInRect(&w, centre);
    const bool ownButton = GetWindowLongW(box, GWL_EXSTYLE) & WS_EX_APPWINDOW;
    const bool disabled = !IsWindowEnabled(main);
    std::printf("window %ld,%ld-%ld,%ld box %ld,%ld-%ld,%ld owned %d over %d above %d "
                "taskbar button %d window disabled %d\n",
                w.left, w.top, w.right, w.bottom, b.left, b.top, b.right, b.bottom, owned, over, above, ownButton,
                disabled);
    return owned && over && above && !ownButton && disabled ? 0 : 1;
}

int alive(int tries)
{
    HWND main = mainWindow();
    if (!main) {
        std::puts("FAIL: no window");
        return 1;
    }
    int tried = 0, unanswered = 0, hung = 0;
    for (; tried < tries && IsWindow(main) && !otherWindow(main); ++tried) {
        DWORD_PTR result = 0;
        if (!SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result))
            ++unanswered;
        if (IsHungAppWindow(main))
            ++hung;
        Sleep(50);
    }
    std::printf("tried %d, unanswered %d, hung %d\n", tried, unanswered, hung);
    return unanswered == 0 && hung == 0 ? 0 : 1;
}

int close()
{
    HWND main = mainWindow();
    if (!main || !PostMessageW(main, WM_CLOSE, 0, 0)) {
        std::puts("FAIL: no window to close");
        return 1;
    }
    std::puts("close posted");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && !std::strcmp(argv[1], "owner"))
        return owner();
    if (argc == 3 && !std::strcmp(argv[1], "alive"))
        return alive(std::atoi(argv[2]));
    if (argc == 2 && !std::strcmp(argv[1], "close"))
        return close();
    std::fputs("usage: window_probe owner | alive TRIES | close\n", stderr);
    return 2;
}
