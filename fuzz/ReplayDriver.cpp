// Runs a fuzz target without libFuzzer, so the ordinary build and test run keep every target
// compiling and passing: each file of the seed corpus (folders given on the command line,
// files too), then inputs made from them by a fixed sequence of random edits. The same
// inputs every run, so a failure here is one anyone can replay; its input is written to
// "<target>-failure" in the working folder and named on the error output.
//
//   <target>_replay [--inputs N] [--seconds S] <folder or file>...
//
// --inputs: edited inputs after the corpus (3000 by default). --seconds: a cap on the time
// spent on them (2 by default), so a slow machine runs fewer rather than taking longer.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Present in sanitizer builds: called before a sanitizer ends the process with its report.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// The input under way, for the crash handler (which may only call async-signal-safe functions).
const uint8_t *g_current = nullptr;
size_t g_currentSize = 0;
char g_failurePath[4096] = {};

void writeAll(int fd, const void *data, size_t size)
{
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written <= 0)
            return;
        bytes += written;
        size -= size_t(written);
    }
}

void keepFailingInput()
{
    const int fd = ::open(g_failurePath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        writeAll(fd, g_current, g_currentSize);
        ::close(fd);
    }
    static const char said[] = "replay: the input that failed is in ";
    writeAll(STDERR_FILENO, said, sizeof said - 1);
    writeAll(STDERR_FILENO, g_failurePath, std::strlen(g_failurePath));
    writeAll(STDERR_FILENO, "\n", 1);
}

constexpr int fatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[std::size(fatalSignals)];

// Keeps the input, then hands the signal to whoever handled it before (a sanitizer's report,
// or the default end): a fault happens again on return, and abort() raises it again itself.
void onFatalSignal(int signal)
{
    keepFailingInput();
    for (size_t i = 0; i < std::size(fatalSignals); ++i) {
        if (fatalSignals[i] == signal)
            ::sigaction(signal, &g_previous[i], nullptr);
    }
}

void run(const Bytes &input)
{
    g_current = input.data();
    g_currentSize = input.size();
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

// splitmix64: small, and the same sequence on every machine.
class Random
{
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint64_t next()
    {
        uint64_t z = (m_state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : size_t(next() % n); }

private:
    uint64_t m_state;
};

// Bytes that matter to the readers these targets exercise: line and field boundaries, quotes,
// escapes, brackets, signs, and the first bytes of multi-byte and invalid UTF-8.
constexpr uint8_t special[] = {'\n', '\r', '\t', ' ', '"', '\\', '{', '}', '[', ']', ':', ',', '-', '0', '9', 'e',
                               '.', 'u', '`', 0x00, 0x7f, 0x80, 0xc3, 0xe2, 0xf0, 0xff};

// One random edit of `input`; `others` gives pieces to splice in.
void edit(Bytes &input, const std::vector<Bytes> &others, Random &random, size_t longest)
{
    switch (random.below(input.empty() ? 3 : 8)) {
    case 0: { // a special byte inserted
        input.insert(input.begin() + long(random.below(input.size() + 1)), special[random.below(sizeof special)]);
        break;
    }
    case 1: { // random bytes inserted
        const size_t count = 1 + random.below(8);
        const size_t at = random.below(input.size() + 1);
        for (size_t i = 0; i < count; ++i)
            input.insert(input.begin() + long(at), uint8_t(random.next()));
        break;
    }
    case 2: { // a piece of another input inserted
        const Bytes &other = others[random.below(others.size())];
        if (other.empty())
            break;
        const size_t from = random.below(other.size());
        const size_t count = 1 + random.below(std::min<size_t>(other.size() - from, 64));
        input.insert(input.begin() + long(random.below(input.size() + 1)), other.begin() + long(from),
                     other.begin() + long(from + count));
        break;
    }
    case 3: // one bit flipped
        input[random.below(input.size())] ^= uint8_t(1u << random.below(8));
        break;
    case 4: // one byte replaced by a special one
        input[random.below(input.size())] = special[random.below(sizeof special)];
        break;
    case 5: { // a range removed
        const size_t at = random.below(input.size());
        const size_t count = 1 + random.below(std::min<size_t>(input.size() - at, 32));
        input.erase(input.begin() + long(at), input.begin() + long(at + count));
        break;
    }
    case 6: { // a range repeated
        const size_t at = random.below(input.size());
        const size_t count = 1 + random.below(std::min<size_t>(input.size() - at, 32));
        const Bytes piece(input.begin() + long(at), input.begin() + long(at + count));
        input.insert(input.begin() + long(at), piece.begin(), piece.end());
        break;
    }
    default: // cut short
        input.resize(random.below(input.size()));
        break;
    }
    if (input.size() > longest)
        input.resize(longest);
}

void collect(const std::filesystem::path &path, std::vector<std::filesystem::path> &files)
{
    if (std::filesystem::is_directory(path)) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(path)) {
            if (entry.is_regular_file())
                files.push_back(entry.path());
        }
    } else {
        files.push_back(path);
    }
}

} // namespace

int main(int argc, char **argv)
{
    long edited = 3000;
    double seconds = 2.0;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--inputs" && i + 1 < argc) {
            edited = std::atol(argv[++i]);
        } else if (argument == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (std::filesystem::exists(argument)) {
            collect(argument, files);
        } else {
            std::fprintf(stderr, "replay: no such file or folder: %s\n", argument.c_str());
            return 2;
        }
    }
    std::sort(files.begin(), files.end()); // the same order on every file system

    const std::string target = std::filesystem::path(argv[0]).filename().string();
    std::snprintf(g_failurePath, sizeof g_failurePath, "%s-failure", target.c_str());
    for (size_t i = 0; i < std::size(fatalSignals); ++i) {
        struct sigaction action = {};
        action.sa_handler = onFatalSignal;
        sigemptyset(&action.sa_mask);
        ::sigaction(fatalSignals[i], &action, &g_previous[i]);
    }
    if (__sanitizer_set_death_callback)
        __sanitizer_set_death_callback(keepFailingInput);

    std::vector<Bytes> corpus{Bytes{}};
    size_t longest = 4096;
    for (const auto &file : files) {
        std::ifstream stream(file, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
        longest = std::max(longest, corpus.back().size() * 2);
    }
    for (const Bytes &input : corpus)
        run(input);

    Random random(0x4e696d6272656cull);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long done = 0;
    for (; done < edited; ++done) {
        if (done % 64 == 0 && std::chrono::steady_clock::now() > deadline)
            break;
        Bytes input = corpus[random.below(corpus.size())];
        const size_t edits = 1 + random.below(random.below(2) ? 4 : 16);
        for (size_t i = 0; i < edits; ++i)
            edit(input, corpus, random, longest);
        run(input);
    }
    std::printf("replay: %zu corpus files and the empty input, then %ld edited inputs%s\n", files.size(), done,
                done < edited ? " (stopped at the time cap)" : "");
    return 0;
}
