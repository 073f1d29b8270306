// Prints what a fork, the child's immediate exit and the parent's wait
// cost, in a process that has loaded the shared libraries named on its
// command line (each with every symbol bound, as the helper binds them):
// the wall time of one round, and the CPU it takes the parent and the
// child. A picture's process costs at least this on top of its decode. A
// program, not a test: it asserts no time.
//
// Usage: fork_cost [--forks N] [--keep-only NAME,NAME…] [--decode JPEG] [LIBRARY…]
//   LIBRARY      a file name the dynamic linker finds (libQt6Gui.so.6)
//   --keep-only  marks every mapping of a library whose name (up to
//                ".so") is not listed MADV_DONTFORK, as the helper marks
//                the window's libraries
//   --decode     has each child decode JPEG (read whole, with libjpeg, at
//                full size) before it exits: a picture's process with
//                nothing of ours in it
//   --forks N    rounds to time (default 2000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <jpeglib.h> // after <cstdio>: it uses FILE and size_t

namespace {

// Decodes the JPEG `bytes` whole into a buffer; returns its first byte,
// so that nothing of it can be left out.
unsigned char decodeJpeg(const std::vector<unsigned char> &bytes)
{
    jpeg_decompress_struct decoder{};
    jpeg_error_mgr errors{};
    decoder.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&decoder, TRUE);
    jpeg_start_decompress(&decoder);
    const std::size_t stride = std::size_t(decoder.output_width) * std::size_t(decoder.output_components);
    std::vector<unsigned char> pixels(stride * decoder.output_height);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = pixels.data() + stride * decoder.output_scanline;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return pixels.empty() ? 0 : pixels[0];
}

std::vector<unsigned char> readFile(const char *path)
{
    std::vector<unsigned char> bytes;
    if (std::FILE *file = std::fopen(path, "rb")) {
        unsigned char chunk[65536];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
            bytes.insert(bytes.end(), chunk, chunk + n);
        std::fclose(file);
    }
    return bytes;
}

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The library's name up to ".so", or empty for a mapping of no library.
std::string_view libraryName(std::string_view path)
{
    const std::string_view file = path.substr(path.rfind('/') + 1);
    const std::size_t so = file.find(".so");
    return so == std::string_view::npos ? std::string_view() : file.substr(0, so);
}

struct Mappings {
    int all = 0;
    int forked = 0;
};

// Counts this process's mappings, marking those of libraries not in
// `keep` (when it is not empty) to stay out of every fork.
Mappings markMappings(const std::vector<std::string> &keep)
{
    Mappings counted;
    std::FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return counted;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) != 2)
            continue;
        ++counted.all;
        std::string_view path(line + pathAt);
        while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
            path.remove_suffix(1);
        const std::string_view name = libraryName(path);
        const bool kept = keep.empty() || name.empty() || std::find(keep.begin(), keep.end(), name) != keep.end();
        if (kept || ::madvise(reinterpret_cast<void *>(start), end - start, MADV_DONTFORK) != 0)
            ++counted.forked;
    }
    std::fclose(maps);
    return counted;
}

std::vector<std::string> splitNames(const char *list)
{
    std::vector<std::string> names;
    for (std::string_view rest(list); !rest.empty();) {
        const std::size_t comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    return names;
}

} // namespace

int main(int argc, char **argv)
{
    int forks = 2000;
    std::vector<std::string> keep;
    const char *decoded = nullptr;
    int loaded = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--forks") == 0 && i + 1 < argc) {
            forks = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--decode") == 0 && i + 1 < argc) {
            decoded = argv[++i];
        } else if (std::strcmp(argv[i], "--keep-only") == 0 && i + 1 < argc) {
            keep = splitNames(argv[++i]);
        } else if (!::dlopen(argv[i], RTLD_NOW | RTLD_GLOBAL)) {
            std::fprintf(stderr, "fork_cost: %s\n", ::dlerror());
            return 2;
        } else {
            ++loaded;
        }
    }
    // Read by the parent, as the pool hands a picture's process its file
    // open: the child decodes and exits.
    const std::vector<unsigned char> jpeg = decoded ? readFile(decoded) : std::vector<unsigned char>();
    if (decoded && jpeg.empty()) {
        std::fprintf(stderr, "fork_cost: cannot read %s\n", decoded);
        return 2;
    }
    const Mappings mappings = markMappings(keep);
    const double parentBefore = cpuSeconds(RUSAGE_SELF), childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < forks; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(jpeg.empty() ? 0 : decodeJpeg(jpeg) & 0);
        if (pid < 0) {
            std::perror("fork_cost: fork");
            return 1;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double perFork = 1e6 / forks;
    std::printf("%d libraries loaded; %d mappings, %d of them forked; %d forks%s%s\n", loaded, mappings.all,
                mappings.forked, forks, decoded ? ", each child decoding " : "", decoded ? decoded : "");
    std::printf("fork + %sexit + wait: %.0f us wall; CPU %.0f us in the parent, %.0f us in the child\n",
                decoded ? "decode + " : "", wall * perFork, (cpuSeconds(RUSAGE_SELF) - parentBefore) * perFork,
                (cpuSeconds(RUSAGE_CHILDREN) - childrenBefore) * perFork);
    return 0;
}
