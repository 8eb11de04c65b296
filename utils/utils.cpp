#include "utils/utils.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "utils/slog.h"

const char* base64char = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

long long Utils::getBeginTimestamp() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void Utils::sleepUsDiff(long long beginNs, unsigned int us) {
    uint32_t elapsed = static_cast<uint32_t>((getBeginTimestamp() - beginNs) / 1000);
    if (elapsed < us) usleep(us - elapsed);
}

void Utils::sleepForFixedFps(long long beginNs, unsigned int fps, bool warn) {
    long long period = fps == 0 ? 0 : 1000000 / fps;
    long long elapsed = (getBeginTimestamp() - beginNs) / 1000;
    if (elapsed < period) {
        usleep(static_cast<useconds_t>(period - elapsed));
    } else if (warn && elapsed > period + 3000) {
        SLOGW("performance warning ! can not arrive fps: %u\n", fps);
    }
}

void Utils::setThreadName(const char* name) {
    char shortName[16] = {0};
    strncpy(shortName, name, sizeof(shortName) - 1);
    pthread_setname_np(pthread_self(), shortName);
}

int Utils::base64encode(const unsigned char* in, unsigned long len, char* out) {
    int n = static_cast<int>(len);
    int o = 0;
    int i = 0;
    for (; i + 2 < n; i += 3) {
        out[o++] = base64char[in[i] >> 2];
        out[o++] = base64char[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        out[o++] = base64char[((in[i + 1] & 0x0f) << 2) | (in[i + 2] >> 6)];
        out[o++] = base64char[in[i + 2] & 0x3f];
    }
    if (n > 0 && n - i == 1) {
        out[o++] = base64char[in[i] >> 2];
        out[o++] = base64char[(in[i] & 0x03) << 4];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n > 0 && n - i == 2) {
        out[o++] = base64char[in[i] >> 2];
        out[o++] = base64char[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        out[o++] = base64char[(in[i + 1] & 0x0f) << 2];
        out[o++] = '=';
    }
    out[o] = '\0';
    return 0;
}

bool Utils::base64decode(const char* in, size_t len, std::vector<uint8_t>* out) {
    out->clear();
    size_t pad = 0;
    while (len > 0 && in[len - 1] == '=' && pad < 2) {
        --len;
        ++pad;
    }
    if ((pad > 0 && (len + pad) % 4 != 0) || len % 4 == 1) return false;
    out->reserve(len / 4 * 3 + 2);
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = 0; i < len; ++i) {
        const char* at = strchr(base64char, in[i]);
        if (in[i] == '\0' || at == nullptr) {
            out->clear();
            return false;
        }
        bits = (bits << 6) | static_cast<uint32_t>(at - base64char);
        if (++count == 4) {
            out->push_back(static_cast<uint8_t>(bits >> 16));
            out->push_back(static_cast<uint8_t>(bits >> 8));
            out->push_back(static_cast<uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 2) out->push_back(static_cast<uint8_t>(bits >> 4));
    if (count == 3) {
        out->push_back(static_cast<uint8_t>(bits >> 10));
        out->push_back(static_cast<uint8_t>(bits >> 2));
    }
    return true;
}

bool UtilsString::isStartWith(std::string s, std::string prefix) {
    return strncmp(s.c_str(), prefix.c_str(), prefix.size()) == 0;
}

void UtilsString::splitBegin(std::string s, std::string delims, std::list<std::string>* out) {
    // The reentrant tokenizer keeps its place in a local, so the process-wide strtok() state that
    // splitNext() continues is never left pointing into this function's temporary copy.
    char* save = nullptr;
    for (char* tok = strtok_r(&s[0], delims.c_str(), &save); tok != nullptr;
         tok = strtok_r(nullptr, delims.c_str(), &save)) {
        if (*tok != '\0') out->push_back(tok);
    }
}

std::string UtilsString::splitNext(std::string delims) {
    char* tok = strtok(nullptr, delims.c_str());
    return tok ? std::string(tok) : std::string();
}

UtilsDebugFps::UtilsDebugFps() : UtilsDebugFps("Unknown") {}

UtilsDebugFps::UtilsDebugFps(std::string name)
    : mName(std::move(name)), mWindowStartNs(Utils::getBeginTimestamp()), mPrintStartNs(mWindowStartNs) {}

void UtilsDebugFps::countFps(int n) {
    mFrameCount += n;
}
void UtilsDebugFps::countPkt(int n) {
    mPktCount += n;
}
void UtilsDebugFps::countPktLoss(int n) {
    mPktLossCount += n;
}

float UtilsDebugFps::getFpsAndReset() {
    uint64_t now = Utils::getBeginTimestamp();
    uint64_t ms = (now - mWindowStartNs) / 1000000;
    // A window shorter than a millisecond has no meaningful rate; avoid dividing by zero.
    float fps = ms == 0 ? 0.0f : static_cast<float>(mFrameCount) * 1000.0f / static_cast<float>(ms);
    mFrameCount = 0;
    mWindowStartNs = now;
    return fps;
}

unsigned int UtilsDebugFps::getPktCountAndReset() {
    unsigned int n = mPktCount;
    mPktCount = 0;
    return n;
}

unsigned int UtilsDebugFps::getPktLossAndReset() {
    unsigned int n = mPktLossCount;
    mPktLossCount = 0;
    return n;
}

void UtilsDebugFps::countAndPrintfFps(long intervalMs) {
    countAndPrintfFps(mName, intervalMs);
}

void UtilsDebugFps::countAndPrintfFps(std::string name, long intervalMs) {
    mFrameCount += 1;
    long elapsedMs = static_cast<long>((Utils::getBeginTimestamp() - mPrintStartNs) / 1000000);
    if (elapsedMs > intervalMs) {
        uint32_t frames = (mFrameCount - mFramesAtLastPrint) * 1000u;
        SLOGD("[%s] FPS : %ld\n", name.c_str(), static_cast<long>(frames) / elapsedMs);
        mFramesAtLastPrint = mFrameCount;
        mPrintStartNs = Utils::getBeginTimestamp();
    }
}

std::string UtilsString::maskUrlPassword(const std::string& url) {
    // scheme://user:password@host...: a password may itself hold '/' or '@', so the user
    // information is taken to end at the last '@'; masking too much is harmless, too little is not.
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t authority = scheme + 3;
    size_t at = url.rfind('@');
    if (at == std::string::npos || at < authority) return url;
    size_t colon = url.find(':', authority);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}
