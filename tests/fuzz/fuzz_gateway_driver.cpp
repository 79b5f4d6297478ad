// A small stand-in for libFuzzer's driver, for the gateway's target, which clang 14 cannot
// build here (the gateway's error values need std::expected, which libstdc++ 12 offers to
// g++ only). It replays the corpus folders, then mutates inputs for a bounded time with a
// fixed seed, keeping those that reach new code: the gateway and lwIP are compiled with
// -fsanitize-coverage=trace-pc, whose callback below records the edges taken.
//
// It takes the libFuzzer flags the fuzz group passes (-max_total_time, -timeout,
// -rss_limit_mb, -print_final_stats, -artifact_prefix, plus -seed and -runs) and prints the
// same final stat lines. A failing input (sanitizer report, failed check, time-out) is
// written to <artifact_prefix>crash-<hash> and printed in hex. Files given instead of
// folders are only replayed, to reproduce a failure.
//
// Mutations know the input's framing (a 2-byte length before each IPv4 packet) and often
// repair lengths and checksums afterwards, so that mutated packets get past the first
// checks instead of all being dropped there.

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Each input is handed to this target once per run; its return value is ignored, and a failure
// shows up through the sanitizer death callback or a signal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using input = std::vector<uint8_t>;
namespace fs = std::filesystem;

// ---- coverage: edges between consecutive basic blocks, hashed into a map

constexpr size_t mapSize = 1 << 16;
// Saturating hit counts for the current run only, indexed by edge hash; takeNewCoverage folds them
// into seen and zeroes them.
uint8_t hits[mapSize];
uint8_t seen[mapSize];  // bit b set: the edge was taken in hit-count class b
// Shifted location of the last block, so edge A→B hashes differently from B→A; runOne resets it to
// zero before each input.
uintptr_t prevPc = 0;

}  // namespace

// The return address identifies the instrumented call site, and XOR with the shifted previous site
// gives a 16-bit edge index. The address and undefined-behaviour sanitizers are kept out of this
// function, which runs on every block.
extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    size_t edge = (pc ^ prevPc) & (mapSize - 1);
    // Counts stop at 255 rather than wrapping, so a hot edge never falls back into a low class.
    if (hits[edge] < 255) hits[edge]++;
    prevPc = pc >> 1;
}

namespace {

// Buckets a non-zero hit count into one bit: 1, 2 and 3 map to 1, 2 and 4; 4 to 7 map to 8; 8 to
// 15 to 16; 16 to 31 to 32; 32 to 127 to 64; 128 and more to 128. Only called with n of at least
// 1, because takeNewCoverage skips zero counts.
uint8_t countClass(uint8_t n) {
    if (n <= 3) return static_cast<uint8_t>(1u << (n - 1));
    if (n < 8) return 8;
    if (n < 16) return 16;
    if (n < 32) return 32;
    if (n < 128) return 64;
    return 128;
}

// New edges or hit-count classes since the start; clears the hits for the next run.
size_t takeNewCoverage() {
    size_t fresh = 0;
    for (size_t i = 0; i < mapSize; ++i) {
        if (!hits[i]) continue;
        uint8_t c = countClass(hits[i]);
        // Fresh when this edge has not been seen in this class before. For example, an edge first
        // hit once (class 1) and now hit 5 times (class 8) counts again.
        if (!(seen[i] & c)) {
            seen[i] |= c;
            fresh++;
        }
        // Cleared whether fresh or not, so the next run starts from zero.
        hits[i] = 0;
    }
    return fresh;
}

// Distinct edge slots ever taken, whatever their classes; this is the cov figure printed.
size_t edgesSeen() {
    size_t n = 0;
    for (uint8_t s : seen) n += s != 0;
    return n;
}

// ---- the input being run, for the failure handlers (async-signal-safe writes only)

const uint8_t* curData = nullptr;
size_t curSize = 0;
// Prefix for artifact paths, set from -artifact_prefix and cut to fit the buffer; by default the
// current directory.
char artifactPrefix[1024] = "./";

// Writes straight to stderr with write(2) so it can run inside a signal handler; short writes are
// ignored.
void say(const char* s) {
    ssize_t r = write(2, s, strlen(s));
    (void)r;
}

void dumpCurrent(const char* why) {
    // Only the first failure report is written, so a second trigger, such as a signal arriving
    // after the sanitizer callback, adds nothing.
    static volatile sig_atomic_t once = 0;
    if (once) return;
    once = 1;
    say("==fuzz_gateway: ");
    say(why);
    say("\n");
    // Outside runOne there is no current input, so only the reason is reported.
    if (!curData) return;
    // The file name is a 64-bit hash of the input: each byte is XORed in and the result
    // multiplied, then written as 16 hex digits, so identical inputs overwrite the same artifact.
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < curSize; ++i) h = (h ^ curData[i]) * 1099511628211ull;
    // 1200 bytes hold the longest prefix (1023 characters), the 6 of crash-, 16 digits and the
    // terminator.
    char path[1200];
    size_t n = strlen(artifactPrefix);
    memcpy(path, artifactPrefix, n);
    memcpy(path + n, "crash-", 6);
    n += 6;
    for (int i = 15; i >= 0; --i) path[n++] = "0123456789abcdef"[(h >> (4 * i)) & 15];
    path[n] = 0;
    // If the file cannot be created, the input is still printed below.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t r = write(fd, curData, curSize);
        (void)r;
        close(fd);
        say("artifact: ");
        say(path);
        say("\n");
    }
    say("input:");
    char hex[4] = {' ', 0, 0, 0};
    // At most 4096 bytes are printed, each as a space and two hex digits; hex[3] stays zero as the
    // terminator.
    for (size_t i = 0; i < curSize && i < 4096; ++i) {
        hex[1] = "0123456789abcdef"[curData[i] >> 4];
        hex[2] = "0123456789abcdef"[curData[i] & 15];
        say(hex);
    }
    say("\n");
}

// Registered as the sanitizer death callback, so a report's input is saved before the process
// exits.
void onDeath() {
    dumpCurrent("sanitizer error");
}

// Time-outs exit with status 70. Other signals get their default action restored and are raised
// again, so the process ends as that signal would end it.
void onSignal(int sig) {
    dumpCurrent(sig == SIGALRM ? "time-out" : "deadly signal");
    signal(sig, SIG_DFL);
    if (sig == SIGALRM) _exit(70);
    raise(sig);
}

// Per-input limit in seconds from -timeout; since alarm(0) sets no alarm, a value of 0 means no
// limit.
int timeoutSeconds = 10;

// Publishes the input for the failure handlers and resets prevPc, so the first edge does not
// depend on the previous input.
void runOne(const input& in) {
    curData = in.data();
    curSize = in.size();
    prevPc = 0;
    // SIGALRM after timeoutSeconds reaches onSignal as a time-out; the alarm is cancelled once the
    // target returns.
    alarm(static_cast<unsigned>(timeoutSeconds));
    LLVMFuzzerTestOneInput(in.data(), in.size());
    alarm(0);
    // Cleared so that a failure between runs is not blamed on this input.
    curData = nullptr;
}

// Resident set size in MiB, taken from the VmRSS line (given in kB) and rounded down; 0 if the
// line is absent or the file cannot be read.
long rssMb() {
    std::ifstream f("/proc/self/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            f >> kib;
            return kib / 1024;
        }
        // Skips the rest of a line that does not match, up to 4096 characters.
        f.ignore(1 << 12, '\n');
    }
    return 0;
}

// ---- mutations

class mutator {
  public:
    // With the same seed and corpus, the same mutations are drawn for as long as the same inputs
    // add coverage.
    explicit mutator(uint64_t seed) : rng_(seed) {}

    // Applies one to four mutations to a copy of base, repairs framing and checksums half the
    // time, then cuts the result to maxLen.
    input mutate(const input& base, const std::vector<input>& corpus, size_t maxLen) {
        input in = base;
        for (int n = 1 + static_cast<int>(below(4)); n > 0; --n) once(in, corpus);
        if (below(2)) repair(in);
        if (in.size() > maxLen) in.resize(maxLen);
        return in;
    }

    // Value in [0, n); returns 0 when n is 0, so no modulo by zero happens.
    size_t below(size_t n) { return n ? static_cast<size_t>(rng_() % n) : 0; }

  private:
    std::mt19937_64 rng_;

    // One length-prefixed packet as found in the input.
    struct record {
        size_t at;   // offset of the length field
        size_t len;  // bytes of the packet present
    };
    // Splits the input into big-endian 2-byte lengths and packet bodies. A length running past the
    // end is clamped to the bytes left, and a lone trailing byte is no record. For example, 00 03
    // a b c 00 05 x gives {0,3} and {5,1}.
    static std::vector<record> records(const input& in) {
        std::vector<record> r;
        size_t at = 0;
        while (at + 2 <= in.size()) {
            size_t len = std::min<size_t>(in[at] << 8 | in[at + 1], in.size() - at - 2);
            r.push_back({at, len});
            at += 2 + len;
        }
        return r;
    }

    // Big-endian store of the low 16 bits of v; callers keep at+1 inside the input.
    static void put16(input& in, size_t at, size_t v) {
        in[at] = static_cast<uint8_t>(v >> 8);
        in[at + 1] = static_cast<uint8_t>(v);
    }

    // Internet checksum: big-endian 16-bit words are added to s, an odd last byte is padded with
    // zero, carries are folded back and the result is complemented. For example, 12 34 56 gives
    // 0x1234 + 0x5600 = 0x6834, returned as 0x97CB.
    static uint16_t sum(const uint8_t* p, size_t n, uint32_t s = 0) {
        for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
        if (n % 2) s += static_cast<uint32_t>(p[n - 1] << 8);
        while (s > 0xFFFF) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<uint16_t>(~s);
    }

    // Lengths and checksums made right again for every packet that has room for them.
    static void repair(input& in) {
        for (const record& r : records(in)) {
            // The length prefix is set to the bytes actually present, so a field that overstated
            // is shortened.
            put16(in, r.at, r.len);
            uint8_t* p = in.data() + r.at + 2;
            size_t n = r.len;
            // Only IPv4 packets with room for a 20-byte header are touched; all others keep just
            // the corrected prefix.
            if (n < 20 || p[0] >> 4 != 4) continue;
            // The header length is the low nibble in 4-byte words, so 0x45 gives 20; values below
            // 20 or past the packet are skipped.
            size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
            if (ihl < 20 || ihl > n) continue;
            // Total length and header checksum are rewritten, and the checksum field is zeroed
            // before the header is summed.
            p[2] = static_cast<uint8_t>(n >> 8);
            p[3] = static_cast<uint8_t>(n);
            p[10] = p[11] = 0;
            uint16_t c = sum(p, ihl);
            p[10] = static_cast<uint8_t>(c >> 8);
            p[11] = static_cast<uint8_t>(c);
            // Offset of the layer-4 checksum: 16 within a TCP header, 6 within a UDP header; any
            // other protocol stops here.
            size_t field = p[9] == 6 ? 16 : p[9] == 17 ? 6 : 0;
            // The checksum field must lie wholly inside the packet.
            if (!field || n < ihl + field + 2) continue;
            // The UDP length is rewritten only when the full 8-byte UDP header is present.
            if (p[9] == 17 && n >= ihl + 8) {
                p[ihl + 4] = static_cast<uint8_t>((n - ihl) >> 8);
                p[ihl + 5] = static_cast<uint8_t>(n - ihl);
            }
            p[ihl + field] = p[ihl + field + 1] = 0;
            // Pseudo-header: source and destination addresses, a zero byte, the protocol and the
            // layer-4 length.
            uint8_t pseudo[12] = {p[12],
                                  p[13],
                                  p[14],
                                  p[15],
                                  p[16],
                                  p[17],
                                  p[18],
                                  p[19],
                                  0,
                                  p[9],
                                  static_cast<uint8_t>((n - ihl) >> 8),
                                  static_cast<uint8_t>(n - ihl)};
            // Undoing the complement gives the folded pseudo-header sum, which seeds the segment
            // sum so that c4 covers both.
            uint32_t s = static_cast<uint16_t>(~sum(pseudo, 12));
            uint16_t c4 = sum(p + ihl, n - ihl, s);
            p[ihl + field] = static_cast<uint8_t>(c4 >> 8);
            p[ihl + field + 1] = static_cast<uint8_t>(c4);
        }
    }

    // Picks from a fixed table of byte values; below(sizeof v) gives an index because the elements
    // are single bytes.
    uint8_t interesting() {
        static const uint8_t v[] = {0,    1,    2,    0x7F, 0x80, 0xFF, 0x45, 0x46,
                                    0x4F, 0x06, 0x11, 0x01, 0x02, 0x10, 0x12, 0x11,
                                    0x04, 0x14, 0x18, 0x20, 0x40, 0x50, 0x60, 0xF0};
        return v[below(sizeof v)];
    }

    void once(input& in, const std::vector<input>& corpus) {
        // Records are taken before the mutation, so packet operations use the framing the input
        // had on entry.
        auto recs = records(in);
        size_t op = below(12);
        switch (op) {
            case 0:  // flip a bit
                if (!in.empty()) in[below(in.size())] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1:  // a byte of a known meaning
                if (!in.empty()) in[below(in.size())] = interesting();
                break;
            case 2:  // a random byte
                if (!in.empty()) in[below(in.size())] = static_cast<uint8_t>(rng_());
                break;
            case 3: {  // a few bytes inserted
                // Inserts 1 to 8 random bytes at any position, including the end, which usually
                // shifts the framing of later records.
                size_t at = below(in.size() + 1), n = 1 + below(8);
                for (size_t i = 0; i < n; ++i)
                    in.insert(in.begin() + static_cast<long>(at), static_cast<uint8_t>(rng_()));
                break;
            }
            case 4:  // a range removed
                if (!in.empty()) {
                    // Removes 1 to 16 bytes, never past the end: with 5 bytes and at = 3, n is 1
                    // or 2.
                    size_t at = below(in.size()),
                           n = 1 + below(std::min<size_t>(16, in.size() - at));
                    in.erase(in.begin() + static_cast<long>(at),
                             in.begin() + static_cast<long>(at + n));
                }
                break;
            case 5:  // a packet again (a retransmission)
                if (!recs.empty()) {
                    const record& r = recs[below(recs.size())];
                    // Copies a whole record with its prefix and inserts it before the start of an
                    // independently chosen record, possibly the same one.
                    input copy(in.begin() + static_cast<long>(r.at),
                               in.begin() + static_cast<long>(r.at + 2 + r.len));
                    size_t to = recs[below(recs.size())].at;
                    in.insert(in.begin() + static_cast<long>(to), copy.begin(), copy.end());
                }
                break;
            case 6:  // a packet dropped
                // Needs two records, so at least one packet remains.
                if (recs.size() > 1) {
                    const record& r = recs[below(recs.size())];
                    in.erase(in.begin() + static_cast<long>(r.at),
                             in.begin() + static_cast<long>(r.at + 2 + r.len));
                }
                break;
            case 7: {  // a packet of another input
                if (corpus.empty()) break;
                const input& other = corpus[below(corpus.size())];
                auto theirs = records(other);
                if (theirs.empty()) break;
                const record& r = theirs[below(theirs.size())];
                // With no records in this input, the borrowed packet is appended.
                size_t to = recs.empty() ? in.size() : recs[below(recs.size())].at;
                in.insert(in.begin() + static_cast<long>(to),
                          other.begin() + static_cast<long>(r.at),
                          other.begin() + static_cast<long>(r.at + 2 + r.len));
                break;
            }
            case 8:  // a 16-bit field nudged (lengths, ports, fragment offsets, windows)
            case 9:  // a 32-bit field nudged (sequence and acknowledgement numbers)
                if (!recs.empty()) {
                    const record& r = recs[below(recs.size())];
                    size_t width = op == 9 ? 4 : 2;
                    if (r.len < width) break;
                    // The offset keeps all width bytes inside the packet body. The value is read
                    // big-endian, moved by -16 to +16 and written back modulo 2^(8·width), so a
                    // 16-bit 0x0005 minus 16 becomes 0xFFF5.
                    size_t at = r.at + 2 + below(r.len - width + 1);
                    uint32_t v = 0;
                    for (size_t i = 0; i < width; ++i) v = v << 8 | in[at + i];
                    int delta = static_cast<int>(below(33)) - 16;
                    v += static_cast<uint32_t>(delta);
                    for (size_t i = 0; i < width; ++i)
                        in[at + i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
                }
                break;
            case 10:  // TCP flags or the protocol of a packet
                if (!recs.empty()) {
                    const record& r = recs[below(recs.size())];
                    uint8_t* p = in.data() + r.at + 2;
                    // For packets of at least 34 bytes, two times in three the TCP flags byte (13
                    // into the TCP header) gets a value cut to its low six bits; otherwise the IP
                    // protocol byte is replaced.
                    if (r.len >= 34 && below(3)) {
                        size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
                        if (ihl + 14 <= r.len) p[ihl + 13] = interesting() & 0x3F;
                    } else if (r.len >= 10) {
                        static const uint8_t protos[] = {1, 6, 17, 2, 47};
                        p[9] = protos[below(sizeof protos)];
                    }
                }
                break;
            case 11:  // a packet cut short or its length field wrong
                if (!recs.empty()) {
                    const record& r = recs[below(recs.size())];
                    // The length field is set anywhere from 2 below to 2 above the bytes present;
                    // records() clamps the larger values when reading back.
                    put16(in, r.at, r.len + below(5) - 2);
                }
                break;
        }
    }
};

// Reads each file whole in binary and cuts it to maxLen; a file that cannot be opened yields an
// empty input.
std::vector<input> readFiles(const std::vector<fs::path>& paths, size_t maxLen) {
    std::vector<input> out;
    for (const auto& p : paths) {
        std::ifstream f(p, std::ios::binary);
        input in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (in.size() > maxLen) in.resize(maxLen);
        out.push_back(std::move(in));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double maxTime = 20;
    long rssLimit = 2048;
    uint64_t seed = 1;
    uint64_t maxRuns = 0;
    size_t maxLen = 4096;
    bool finalStats = false;
    std::vector<fs::path> dirs, files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Returns the text after flag when the argument starts with it, else nullptr. Values are
        // parsed without error checks, so -timeout=abc gives 0.
        auto value = [&a](const char* flag) -> const char* {
            size_t n = strlen(flag);
            return a.compare(0, n, flag) == 0 ? a.c_str() + n : nullptr;
        };
        if (auto v = value("-max_total_time="))
            maxTime = atof(v);
        else if (auto v = value("-timeout="))
            timeoutSeconds = atoi(v);
        else if (auto v = value("-rss_limit_mb="))
            rssLimit = atol(v);
        else if (auto v = value("-print_final_stats="))
            finalStats = atoi(v) != 0;
        else if (auto v = value("-artifact_prefix="))
            snprintf(artifactPrefix, sizeof artifactPrefix, "%s", v);
        else if (auto v = value("-seed="))
            seed = strtoull(v, nullptr, 10);
        else if (auto v = value("-runs="))
            maxRuns = strtoull(v, nullptr, 10);
        else if (auto v = value("-max_len="))
            maxLen = strtoull(v, nullptr, 10);
        else if (a.size() > 1 && a[0] == '-')
            fprintf(stderr, "ignored flag %s\n", a.c_str());
        else if (fs::is_directory(a))
            dirs.push_back(a);
        else
            files.push_back(a);
    }

    // Handlers are installed before any input runs, so every failure is reported with its input.
    __sanitizer_set_death_callback(onDeath);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) signal(sig, onSignal);

    // Files mode replays each given file once and exits 0 if none fails; no mutation follows and
    // no coverage is reported.
    if (!files.empty()) {
        for (const input& in : readFiles(files, maxLen)) runOne(in);
        fprintf(stderr, "replayed %zu inputs\n", files.size());
        return 0;
    }

    std::vector<fs::path> seedFiles;
    for (const auto& d : dirs)
        for (const auto& e : fs::directory_iterator(d))
            if (e.is_regular_file()) seedFiles.push_back(e.path());
    // Sorted because directory order is unspecified; this keeps the corpus order, and with the
    // seed the whole run, repeatable.
    std::sort(seedFiles.begin(), seedFiles.end());
    std::vector<input> corpus = readFiles(seedFiles, maxLen);
    // With no seed files, a single empty input is the base to mutate.
    if (corpus.empty()) corpus.push_back({});

    auto start = std::chrono::steady_clock::now();
    uint64_t runs = 0, added = 0;
    for (const input& in : corpus) {
        runOne(in);
        // Seeds only build the baseline of seen coverage; their fresh counts are discarded.
        takeNewCoverage();
        runs++;
    }
    fprintf(stderr, "#%llu INITED cov: %zu corp: %zu\n", static_cast<unsigned long long>(runs),
            edgesSeen(), corpus.size());

    mutator m(seed);
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Runs until the time budget is spent or -runs is reached; a maxRuns of 0 sets no run limit,
    // and seed runs count toward it.
    while (elapsed() < maxTime && (!maxRuns || runs < maxRuns)) {
        // The base is drawn uniformly from the corpus, which grows as inputs are added.
        input in = m.mutate(corpus[m.below(corpus.size())], corpus, maxLen);
        runOne(in);
        runs++;
        if (takeNewCoverage()) {
            added++;
            // New inputs go to the first folder, as libFuzzer does.
            if (!dirs.empty()) {
                char name[32];
                // Names count up from new-000001 in the order inputs are added.
                snprintf(name, sizeof name, "new-%06llu", static_cast<unsigned long long>(added));
                std::ofstream(dirs.front() / name, std::ios::binary)
                    .write(reinterpret_cast<const char*>(in.data()), static_cast<long>(in.size()));
            }
            corpus.push_back(std::move(in));
        }
        // RSS is read only every 1000 runs, so the limit is checked coarsely; a limit of 0 or less
        // disables the check.
        if (runs % 1000 == 0 && rssLimit > 0 && rssMb() > rssLimit) {
            fprintf(stderr, "==fuzz_gateway: out of memory (%ld MB, limit %ld)\n", rssMb(),
                    rssLimit);
            return 1;
        }
    }
    double secs = elapsed();
    fprintf(stderr, "#%llu DONE cov: %zu corp: %zu\n", static_cast<unsigned long long>(runs),
            edgesSeen(), corpus.size());
    if (finalStats) {
        fprintf(stderr, "stat::number_of_executed_units: %llu\n",
                static_cast<unsigned long long>(runs));
        // Avoids dividing by a zero elapsed time.
        fprintf(stderr, "stat::average_exec_per_sec:     %.0f\n", secs > 0 ? runs / secs : 0.0);
        fprintf(stderr, "stat::new_units_added:          %llu\n",
                static_cast<unsigned long long>(added));
        fprintf(stderr, "stat::coverage_edges:           %zu\n", edgesSeen());
        fprintf(stderr, "stat::peak_rss_mb:              %ld\n", rssMb());
    }
    return 0;
}
