// Saves each keyframe of a camera as a JPEG picture (snapshot-0001.jpg, ...), decoded and
// encoded with FFmpeg's libavcodec. Stop it with Ctrl-C.
//
//   keyframe_snapshots rtsp://user:password@camera/stream [--tcp]
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "rtsp_client.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

volatile sig_atomic_t gStop = 0;

// The newest keyframe, handed from the receive thread to the main thread. One slot: a keyframe
// that is not taken before the next arrives is replaced, so a slow encoder never holds up video.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<uint8_t> bytes;
    RtspVideoCodec codec = RtspVideoCodec::Unknown;
    bool full = false;
};

// Decodes one keyframe (with the parameter sets the decoder has seen) and writes it as JPEG.
bool saveJpeg(AVCodecContext* decoder, const std::vector<uint8_t>& bytes, const char* path) {
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    bool saved = false;
    packet->data = const_cast<uint8_t*>(bytes.data());
    packet->size = static_cast<int>(bytes.size());
    // A keyframe decodes on its own: send it, drain the decoder, and take its picture.
    if (avcodec_send_packet(decoder, packet) == 0 && avcodec_send_packet(decoder, nullptr) == 0 &&
        avcodec_receive_frame(decoder, picture) == 0) {
        const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
        AVCodecContext* encoder = avcodec_alloc_context3(mjpeg);
        encoder->width = picture->width;
        encoder->height = picture->height;
        encoder->pix_fmt = static_cast<AVPixelFormat>(picture->format);
        encoder->time_base = AVRational{1, 25};
        // Cameras send limited-range 4:2:0; the JPEG encoder takes it when asked to.
        encoder->strict_std_compliance = FF_COMPLIANCE_UNOFFICIAL;
        AVPacket* jpeg = av_packet_alloc();
        if (avcodec_open2(encoder, mjpeg, nullptr) == 0 && avcodec_send_frame(encoder, picture) == 0 &&
            avcodec_receive_packet(encoder, jpeg) == 0) {
            FILE* out = fopen(path, "wb");
            saved =
                out != nullptr && fwrite(jpeg->data, 1, jpeg->size, out) == static_cast<size_t>(jpeg->size);
            if (out != nullptr) fclose(out);
        }
        av_packet_free(&jpeg);
        avcodec_free_context(&encoder);
    }
    avcodec_flush_buffers(decoder);  // ready for the next keyframe after the drain
    av_frame_free(&picture);
    av_packet_free(&packet);
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s rtsp://[user:password@]host[:port]/path [--tcp]\n", argv[0]);
        return 2;
    }
    bool tcp = argc > 2 && strcmp(argv[2], "--tcp") == 0;
    signal(SIGINT, [](int) { gStop = 1; });

    Mailbox mailbox;
    RtspClient client(argv[1], "", "", tcp, RtspClientOptions::mixedFleet());
    client.setFrameCallback([&mailbox](const RtspFrame& frame) {
        // A keyframe with packets missing (frame.complete false) may still decode, partly grey;
        // skip it as well where that matters.
        if (!frame.keyframe) return;
        std::lock_guard<std::mutex> lock(mailbox.mutex);
        mailbox.bytes.assign(frame.data, frame.data + frame.size);  // the bytes live only during the call
        mailbox.codec = frame.codec;
        mailbox.full = true;
        mailbox.ready.notify_one();
    });
    client.enable();

    AVCodecContext* decoder = nullptr;
    int count = 0;
    while (!gStop) {
        std::vector<uint8_t> keyframe;
        RtspVideoCodec codec;
        {
            std::unique_lock<std::mutex> lock(mailbox.mutex);
            if (!mailbox.ready.wait_for(lock, std::chrono::milliseconds(200), [&] { return mailbox.full; }))
                continue;
            keyframe.swap(mailbox.bytes);
            codec = mailbox.codec;
            mailbox.full = false;
        }
        if (decoder == nullptr) {
            const AVCodec* codecImpl =
                avcodec_find_decoder(codec == RtspVideoCodec::H265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
            decoder = avcodec_alloc_context3(codecImpl);
            if (avcodec_open2(decoder, codecImpl, nullptr) != 0) {
                fprintf(stderr, "cannot open the decoder\n");
                break;
            }
        }
        char path[32];
        snprintf(path, sizeof(path), "snapshot-%04d.jpg", ++count);
        if (saveJpeg(decoder, keyframe, path))
            printf("%s\n", path);
        else
            fprintf(stderr, "keyframe %d could not be decoded or encoded\n", count);
        fflush(stdout);
    }
    client.disable();
    avcodec_free_context(&decoder);
    return 0;
}
