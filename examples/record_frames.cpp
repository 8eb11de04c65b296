// Records a camera's video through the frame callback into an Annex-B file (.264 / .265) that
// players and ffmpeg read, from the first keyframe with its parameter sets on, and keeps one
// timeline in seconds across reconnects as a recorder would: every new session (a reconnect; its
// RTP timestamps start from a new origin) continues where the latest picture ended plus the time
// that passed. Stop it with Ctrl-C, or give a number of pictures.
//
//   record_frames rtsp://user:password@camera/stream out.264 [--tcp] [--frames N]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "rtsp_client.h"

namespace {

volatile sig_atomic_t gStop = 0;

struct Recording {
    FILE* out = nullptr;
    uint64_t limit = 0;
    uint64_t frames = 0;
    bool writeFailed = false;
    // The timeline: presentation time = RTP timestamp / 90000 + offset.
    uint32_t session = 0;
    bool started = false;
    double offset = 0, latest = 0, latestArrival = 0;
    std::mutex mutex;
    std::condition_variable done;
};

void onFrame(Recording& r, const RtspFrame& frame) {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.writeFailed || (r.limit != 0 && r.frames >= r.limit)) return;
    // A new session begins with a keyframe: what comes before it references pictures this
    // recording does not have. The first one also needs the parameter sets.
    const bool newSession = frame.session != r.session;
    if ((newSession || !r.started) && !(frame.keyframe && (r.started || frame.parameterSets))) return;
    const double rtp = static_cast<double>(frame.rtpTimestamp) / 90000.0;
    const double arrival = static_cast<double>(frame.arrivalNs) / 1e9;
    if (!r.started) {
        r.offset = -rtp;
    } else if (newSession) {
        r.offset = r.latest + std::max(0.04, arrival - r.latestArrival) - rtp;
        fprintf(stderr, "session %u: the timeline goes on at %.3f s\n", frame.session, rtp + r.offset);
    }
    r.started = true;
    r.session = frame.session;
    r.latest = std::max(r.latest, rtp + r.offset);  // B-frames step back: keep the latest
    r.latestArrival = arrival;
    r.writeFailed = fwrite(frame.data, 1, frame.size, r.out) != frame.size;
    if (++r.frames == r.limit || r.writeFailed) r.done.notify_one();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s rtsp://[user:password@]host[:port]/path out.264 [--tcp] [--frames N]\n",
                argv[0]);
        return 2;
    }
    Recording r;
    bool tcp = false;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--tcp") == 0) tcp = true;
        if (strcmp(argv[i], "--frames") == 0 && i + 1 < argc) r.limit = strtoull(argv[++i], nullptr, 10);
    }
    r.out = fopen(argv[2], "wb");
    if (r.out == nullptr) {
        perror(argv[2]);
        return 1;
    }
    signal(SIGINT, [](int) { gStop = 1; });

    RtspClient client(argv[1], "", "", tcp, RtspClientOptions::mixedFleet());
    client.setFrameCallback([&r](const RtspFrame& frame) { onFrame(r, frame); });
    client.enable();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        // The signal handler cannot wake a condition variable: look at its flag now and then.
        while (!gStop && !r.writeFailed && (r.limit == 0 || r.frames < r.limit))
            r.done.wait_for(lock, std::chrono::milliseconds(200));
    }
    client.disable();
    std::lock_guard<std::mutex> lock(r.mutex);
    bool ok = fclose(r.out) == 0 && !r.writeFailed;
    fprintf(stderr, "%" PRIu64 " frames written to %s%s\n", r.frames, argv[2], ok ? "" : ", write failed");
    return ok ? 0 : 1;
}
