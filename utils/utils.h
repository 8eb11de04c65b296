#ifndef QUORVANE_UTILS_UTILS_H
#define QUORVANE_UTILS_UTILS_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "../quorvane_export.h"

// The Base64 alphabet of RFC 4648.
extern QUORVANE_EXPORT const char* base64char;

class QUORVANE_EXPORT Utils {
public:
    // Monotonic clock in nanoseconds.
    static long long getBeginTimestamp();
    // Sleeps until `us` microseconds have passed since `beginNs`.
    static void sleepUsDiff(long long beginNs, unsigned int us);
    // Sleeps until one frame period of `fps` has passed since `beginNs`.
    static void sleepForFixedFps(long long beginNs, unsigned int fps, bool warn);
    // Names the calling thread (at most 15 characters are kept).
    static void setThreadName(const char* name);
    // Writes the Base64 text of `in` and a NUL to `out`, which holds at least 4 * ceil(len / 3) + 1 bytes.
    static int base64encode(const unsigned char* in, unsigned long len, char* out);
    // Decodes `len` characters of Base64 text (RFC 4648; the '=' padding may be left out) into
    // `*out`. False, with `*out` empty, for a character outside the alphabet, padding anywhere but
    // at the end, or a length no encoder produces.
    static bool base64decode(const char* in, size_t len, std::vector<uint8_t>* out);
};

class QUORVANE_EXPORT UtilsString {
public:
    static bool isStartWith(std::string s, std::string prefix);
    // Appends every non-empty token of `s`, split at any character of `delims`, to `*out`.
    static void splitBegin(std::string s, std::string delims, std::list<std::string>* out);
    // The next token of a tokenization the caller began with strtok(), or "" when there is none.
    static std::string splitNext(std::string delims);
    // The URL with the password of its user information replaced by "***"
    // (rtsp://admin:***@host/...), for log lines; other URLs come back unchanged.
    static std::string maskUrlPassword(const std::string& url);
};

// Frame and packet counters of one stream, owned by the one thread that counts into them.
class QUORVANE_EXPORT UtilsDebugFps {
public:
    UtilsDebugFps();
    explicit UtilsDebugFps(std::string name);

    void countFps(int n);
    void countPkt(int n);
    void countPktLoss(int n);
    float getFpsAndReset();
    unsigned int getPktCountAndReset();
    unsigned int getPktLossAndReset();
    void countAndPrintfFps(long intervalMs);
    void countAndPrintfFps(std::string name, long intervalMs);

    std::string mName;

private:
    uint64_t mWindowStartNs;
    uint32_t mFrameCount = 0;
    uint32_t mPktCount = 0;
    uint32_t mPktLossCount = 0;
    uint64_t mPrintStartNs;
    uint32_t mFramesAtLastPrint = 0;
};

#endif
