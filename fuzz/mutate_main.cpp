// A harness's driver without libFuzzer (the g++ build, which has none): every seed once, then
// mutations of the seeds for a bounded time. The random seed is printed and can be given again,
// so a failure found here runs again exactly; the input that failed is printed in base64.
//   fuzz_<name> <corpus-dir> [-dict=FILE] [-seconds=N] [-seed=N] [-max_len=N]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sanitizer/common_interface_defs.h>

// Defined by the harness linked with this driver; it is called once per input, with the buffer of
// g_current, which stays alive for the whole call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

// What runs now, for the report when it kills the process.
Bytes g_current;

// Encodes g_current as base64, three bytes to four characters; for a 4-byte input the last group
// holds one byte and gives two characters and "==", eight in all. It runs from the abort handler
// and the sanitizer's death callback, while the process is dying.
void printCurrent()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < g_current.size(); i += 3) {
        const uint32_t n = (uint32_t(g_current[i]) << 16) | (i + 1 < g_current.size() ? uint32_t(g_current[i + 1]) << 8 : 0) |
                           (i + 2 < g_current.size() ? uint32_t(g_current[i + 2]) : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        // Bytes past the end were taken as zero in n; their characters become '=' instead of being
        // encoded.
        out += i + 1 < g_current.size() ? alphabet[(n >> 6) & 63] : '=';
        out += i + 2 < g_current.size() ? alphabet[n & 63] : '=';
    }
    std::fprintf(stderr, "failing input (%zu bytes), base64:\n%s\n", g_current.size(), out.c_str());
}

// The default SIGABRT action is restored before aborting again, so the second abort ends the
// process instead of entering this handler once more.
void onAbort(int)
{
    printCurrent();
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
}

Bytes readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be read gives an empty input, which still counts as a seed.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// libFuzzer's dictionary format: one "token" per line, optionally name=, with \\, \" and \xNN.
std::vector<Bytes> readDict(const std::string &path)
{
    std::vector<Bytes> tokens;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.find('"');
        const size_t close = line.rfind('"');
        // Comments, lines without quotes and lines with a single quote are skipped; the token lies
        // between the first and the last quote, so a name= prefix is passed over.
        if (line.empty() || line[0] == '#' || open == std::string::npos || close <= open)
            continue;
        Bytes token;
        for (size_t i = open + 1; i < close; ++i) {
            if (line[i] == '\\' && i + 1 < close) {
                if (line[i + 1] == 'x' && i + 3 < close) {
                    token.push_back(uint8_t(std::stoi(line.substr(i + 2, 2), nullptr, 16)));
                    i += 3;
                } else {
                    token.push_back(uint8_t(line[++i]));
                }
            } else {
                token.push_back(uint8_t(line[i]));
            }
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

class Mutator {
public:
    Mutator(uint64_t seed, std::vector<Bytes> seeds, std::vector<Bytes> dict, size_t maxLen)
        : m_rng(seed), m_seeds(std::move(seeds)), m_dict(std::move(dict)), m_maxLen(maxLen)
    {
        // These number texts join every dictionary, so the token mutations have material even
        // without -dict.
        static const char *const numbers[] = {"0", "-1", "1", "-0", "0.5", "1e308", "-1e308", "9223372036854775807",
                                              "-9223372036854775808", "18446744073709551616", "4294967296", "NaN", "1e-400"};
        for (const char *n : numbers)
            m_dict.emplace_back(n, n + std::strlen(n));
    }

    // Starts from a copy of a random seed, or from nothing when there are none, applies one to
    // four mutations and cuts the result to m_maxLen. With no seeds only case 2 can grow the empty
    // input, because every other case needs data or seeds.
    Bytes next()
    {
        Bytes data = m_seeds.empty() ? Bytes() : m_seeds[pick(m_seeds.size())];
        const int steps = 1 + int(pick(4));
        for (int i = 0; i < steps; ++i)
            mutate(data);
        if (data.size() > m_maxLen)
            data.resize(m_maxLen);
        return data;
    }

private:
    // Uniform in 0..n-1; n == 0 gives 0, because n - 1 would wrap to the largest size_t.
    size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_rng); }

    void mutate(Bytes &data)
    {
        switch (pick(7)) {
        case 0: // flip a bit
            if (!data.empty())
                data[pick(data.size())] ^= uint8_t(1u << pick(8));
            break;
        case 1: // any byte
            if (!data.empty())
                data[pick(data.size())] = uint8_t(pick(256));
            break;
        case 2: // a token where one may matter
            if (!m_dict.empty()) {
                const Bytes &token = m_dict[pick(m_dict.size())];
                // The insertion point ranges over data.size() + 1 places, so the end is included.
                data.insert(data.begin() + ptrdiff_t(pick(data.size() + 1)), token.begin(), token.end());
            }
            break;
        case 3: // a token in place of a stretch
            if (!m_dict.empty() && !data.empty()) {
                const Bytes &token = m_dict[pick(m_dict.size())];
                const size_t at = pick(data.size());
                // len is 1 to 8, capped at what remains after at: with 5 bytes and at = 3, at most
                // 2 go.
                const size_t len = std::min(data.size() - at, 1 + pick(8));
                data.erase(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at + len));
                data.insert(data.begin() + ptrdiff_t(at), token.begin(), token.end());
            }
            break;
        case 4: // a stretch gone
            if (!data.empty()) {
                const size_t at = pick(data.size());
                const size_t len = std::min(data.size() - at, 1 + pick(16));
                data.erase(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at + len));
            }
            break;
        case 5: // a stretch twice
            if (!data.empty()) {
                const size_t at = pick(data.size());
                const size_t len = std::min(data.size() - at, 1 + pick(32));
                // The stretch is copied out first, because inserting into data can invalidate
                // iterators into it.
                const Bytes copy(data.begin() + ptrdiff_t(at), data.begin() + ptrdiff_t(at + len));
                data.insert(data.begin() + ptrdiff_t(pick(data.size() + 1)), copy.begin(), copy.end());
            }
            break;
        default: // the head of this one, the tail of another
            if (!m_seeds.empty()) {
                const Bytes &other = m_seeds[pick(m_seeds.size())];
                // Keeps a prefix of 0 to size bytes and appends another seed's tail from a random
                // start; a start at its end appends nothing.
                data.resize(pick(data.size() + 1));
                data.insert(data.end(), other.begin() + ptrdiff_t(pick(other.size() + 1)), other.end());
            }
            break;
        }
    }

    // Seeded once, so the same seed, seeds, dictionary and max length give the same inputs in the
    // same order.
    std::mt19937_64 m_rng;
    std::vector<Bytes> m_seeds;
    std::vector<Bytes> m_dict;
    size_t m_maxLen;
};

// A prefix match: on a match value receives the rest of arg, which may be empty.
bool option(const char *arg, const char *name, std::string &value)
{
    const size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return false;
    value = arg + n;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string corpus, dictPath, value;
    double seconds = 8;
    uint64_t seed = std::random_device{}();
    size_t maxLen = 4096;
    // An argument that matches no option becomes the corpus directory, a later one replacing an
    // earlier; a number that cannot be parsed makes stod, stoull or stoul throw and ends the
    // program.
    for (int i = 1; i < argc; ++i) {
        if (option(argv[i], "-dict=", value))
            dictPath = value;
        else if (option(argv[i], "-seconds=", value))
            seconds = std::stod(value);
        else if (option(argv[i], "-seed=", value))
            seed = std::stoull(value);
        else if (option(argv[i], "-max_len=", value))
            maxLen = std::stoul(value);
        else
            corpus = argv[i];
    }
    // An abort reaches printCurrent through the signal handler, and a sanitizer's fatal report
    // through the death callback.
    std::signal(SIGABRT, onAbort);
    __sanitizer_set_death_callback(printCurrent);

    std::vector<Bytes> seeds;
    if (!corpus.empty() && std::filesystem::is_directory(corpus)) {
        std::vector<std::filesystem::path> files;
        for (const auto &entry : std::filesystem::directory_iterator(corpus))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end()); // the same order every run, for the seed to mean the same
        for (const auto &file : files)
            seeds.push_back(readFile(file));
    }
    std::printf("seeds: %zu, random seed: %llu (-seed=%llu runs this again)\n", seeds.size(),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    // Flushed now, so the seed is on record even if a later input kills the process.
    std::fflush(stdout);

    // Each seed runs once unchanged before any mutation, held in g_current so that a failure can
    // be reported.
    for (const Bytes &s : seeds) {
        g_current = s;
        LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
    }
    Mutator mutator(seed, seeds, dictPath.empty() ? std::vector<Bytes>() : readDict(dictPath), maxLen);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    // The clock is checked only between inputs, so one slow input can run past the deadline.
    while (std::chrono::steady_clock::now() < end) {
        g_current = mutator.next();
        LLVMFuzzerTestOneInput(g_current.data(), g_current.size());
        ++runs;
    }
    // Reached only when no input ended the process.
    std::printf("%llu mutated inputs in %.0f s, no failure\n", static_cast<unsigned long long>(runs), seconds);
    return 0;
}
