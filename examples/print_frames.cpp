// Prints every frame a camera sends: codec, size, flags and timestamps; at the end what the
// stream is and how it went. Stop it with Ctrl-C.
//
//   print_frames rtsp://user:password@camera/stream [--tcp]
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "rtsp_client.h"

namespace {

volatile sig_atomic_t gStop = 0;

// "2026-12-06 20:15:04.120" in local time, from nanoseconds since 1970.
void formatTime(int64_t ns, char* out, size_t size) {
    time_t seconds = static_cast<time_t>(ns / 1000000000);
    struct tm local;
    localtime_r(&seconds, &local);
    size_t n = strftime(out, size, "%Y-%m-%d %H:%M:%S", &local);
    snprintf(out + n, size - n, ".%03d", static_cast<int>(ns / 1000000 % 1000));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s rtsp://[user:password@]host[:port]/path [--tcp]\n", argv[0]);
        return 2;
    }
    bool tcp = argc > 2 && strcmp(argv[2], "--tcp") == 0;
    signal(SIGINT, [](int) { gStop = 1; });

    // The preset for cameras of many makes; user and password may also be given here instead of
    // in the URL.
    RtspClient client(argv[1], "", "", tcp, RtspClientOptions::mixedFleet());
    // Runs on the library's receive thread, once per picture; the bytes are valid only during
    // the call, so copy them to keep them. Keep it short: the next frame waits for it.
    client.setFrameCallback([](const RtspFrame& frame) {
        char when[48];
        formatTime(frame.presentationNs, when, sizeof(when));
        printf("%s %7lu bytes  rtp %12" PRIu64 "  %s (%s)%s%s%s",
               frame.codec == RtspVideoCodec::H264 ? "H.264" : "H.265", frame.size, frame.rtpTimestamp, when,
               frame.presentationFromSenderReport ? "camera" : "arrival", frame.keyframe ? "  keyframe" : "",
               frame.parameterSets ? "  +parameter sets" : "",
               frame.complete ? "" : "  (not known complete)");
        if (frame.lostBefore > 0) printf("  %u packets lost before", frame.lostBefore);
        printf("\n");
    });
    client.enable();
    while (!gStop) {
        struct timespec pause = {0, 100 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    client.disable();  // no callback runs after this returns

    RtspStreamInfo info = client.streamInfo();
    RtspStatistics stats = client.statistics();
    printf("\n%ux%u, %.2f fps (%s), profile %u, level %u\n", info.width, info.height, info.fps,
           info.fpsFromSps ? "from the SPS" : "measured", info.profile, info.level);
    printf("%" PRIu64 " frames, %" PRIu64 " packets, %" PRIu64 " lost, jitter %.1f ms, %u reconnects\n",
           stats.framesDelivered, stats.packetsReceived, stats.packetsLost, stats.jitterMs, stats.reconnects);
    return 0;
}
