// The RTP receiver unit against the scriptable test camera on loopback: UDP reception, receiver
// reports, interleaved frames, port choice, reconnects and teardown.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testkit/rtp_packetizer.h"
#include "testkit/test_camera.h"
#include "testkit/unit_probes.h"
#include "tests/client_test_support.h"
#include "tests/log_capture.h"
#include "tests/thread_wait.h"
#include "units/unit_rtsp_client.h"
#include "units/unit_rtsp_client_internal.h"
#include "utils/utils.h"

namespace {

int udpSocket() {
    return socket(AF_INET, SOCK_DGRAM, 0);
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// To `port` on the loopback address of the socket's family.
void sendDatagram(int fd, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in6 to6{};
    to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(port);
    to6.sin6_addr = in6addr_loopback;
    sockaddr_in to = loopback(port);
    int family = 0;
    socklen_t len = sizeof(family);
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len);
    const bool v6 = family == AF_INET6;
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0,
                     v6 ? reinterpret_cast<sockaddr*>(&to6) : reinterpret_cast<sockaddr*>(&to),
                     v6 ? sizeof(to6) : sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
}

int readBe16At(const ProbeCall& call, size_t offset) {
    const uint8_t* p = static_cast<const uint8_t*>(call.buffer->getVaddr()) + offset;
    return (p[0] << 8) | p[1];
}

// An RTP packet of `size` bytes from `ssrc`, its payload a pattern of the sequence number.
std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ssrc, size_t size) {
    testkit::Bytes payload(size - 12);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>((i + 12) * 7 + seq);
    return testkit::makeRtpPacket(seq, 0, false, payload, 96, ssrc);
}

uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Bound to `ip` (either family) so that datagrams leave from that address.
int udpSocketFrom(const char* ip) {
    sockaddr_storage a{};
    socklen_t length = 0;
    EXPECT_TRUE(socketAddress(ip, 0, &a, &length)) << ip;
    int fd = socket(a.ss_family, SOCK_DGRAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), length), 0);
    timeval tv{0, 150000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return fd;
}

// Stands in for the SETUP answer of a camera at `server` (with source= `source`) and server_port
// `rtpPort` (0: none): applied after the test camera's own answer.
void cameraAt(RtspClientUnitEM& unit, uint16_t rtpPort, const char* server = "127.0.0.1",
              const char* source = "") {
    RtspSessionInfo session;
    session.serverIp = server;
    session.transport.source = source;
    session.transport.serverRtpPort = rtpPort;
    unit.applySessionInfo(session);
}

// True when a socket can bind `port` on every address, even asking for address and port reuse
// as another local user could: nobody holds it, or its holder lets it be shared.
bool portIsFree(uint16_t port) {
    int fd = udpSocket();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

// A port base whose four ports (b, b+1, b+10, b+11) are free right now.
uint16_t freePortBase() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t b = static_cast<uint16_t>(20000 + (getpid() * 37 + attempt * 97) % 30000);
        if (portIsFree(b) && portIsFree(b + 1) && portIsFree(b + 10) && portIsFree(b + 11)) return b;
    }
    return 0;
}

class ReceiverUnitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(camera.start()); }

    std::unique_ptr<RtspClientUnitEM> makeUnit(bool tcp, uint16_t base) {
        auto unit = std::make_unique<RtspClientUnitEM>(camera.url(), "", "", tcp);
        if (base != 0) unit->setReceivePortBase(base);
        static_cast<MasterOutput*>(unit.get())->addOutputUnit(&sink, true);
        sink.enable();
        return unit;
    }

    // An enabled UDP unit on a free port base, which is stored in `base`.
    std::unique_ptr<RtspClientUnitEM> enabledUdpUnit(uint16_t* base) {
        *base = freePortBase();
        EXPECT_NE(*base, 0) << "no free port base";
        auto unit = makeUnit(false, *base);
        unit->enable();
        return unit;
    }

    TestCamera camera;
    ProbeUnitSM sink{"SINK", static_cast<UnitDataType>(UNIT_DATA_RTP_VIDEO | UNIT_DATA_RTP_AUDIO),
                     4,      UNIT_DATA_H26X,
                     1,      0};
};

TEST_F(ReceiverUnitTest, UdpDatagramsReachTheNextUnitWholeWithTheirDataType) {
    uint16_t base = freePortBase();
    ASSERT_NE(base, 0);
    auto unit = makeUnit(false, base);
    unit->mAudioTrack = true;  // the audio port is bound and read only for a session with audio
    unit->enable();
    ASSERT_TRUE(camera.waitForRequests("PLAY", 1, 10000));
    EXPECT_TRUE(unit->isEnable());
    int fd = udpSocketFrom("127.0.0.1");
    cameraAt(*unit, boundPort(fd));
    LogCapture log;
    sendDatagram(fd, base, rtpPacket(100, 0xAABBCCDD, 1000));
    sendDatagram(fd, base, std::vector<uint8_t>(11, 0x80));  // shorter than an RTP header: dropped
    sendDatagram(fd, base, rtpPacket(101, 0xAABBCCDD, 1600));
    sendDatagram(fd, base + 10, rtpPacket(7, 0x01020304, 200));  // audio port
    // Larger than the MTU (IP fragments on a real network): whole, not cut to a block.
    const std::vector<uint8_t> large = rtpPacket(102, 0xAABBCCDD, 5000);
    sendDatagram(fd, base, large);
    ASSERT_TRUE(sink.waitForCalls(4, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    log.stop();
    const std::string& out = log.out;

    auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 4u);
    auto whole = std::find_if(calls.begin(), calls.end(),
                              [&](const ProbeCall& c) { return c.length == large.size(); });
    ASSERT_NE(whole, calls.end()) << "the large datagram was cut";
    EXPECT_EQ(whole->buffer->length, large.size());
    EXPECT_EQ(0, memcmp(whole->buffer->getVaddr(), large.data(), large.size()));
    std::vector<uint8_t> first = rtpPacket(100, 0xAABBCCDD, 1000);
    size_t video = calls[0].length == 1000 ? 0 : 1;
    EXPECT_EQ(calls[video].length, 1000u);
    EXPECT_EQ(calls[video].buffer->length, 1000u);
    EXPECT_EQ(calls[video].buffer->info.dataType, static_cast<uint32_t>(UNIT_DATA_RTP_VIDEO));
    EXPECT_EQ(calls[video].param, 0);
    EXPECT_EQ(0, memcmp(calls[video].buffer->getVaddr(), first.data(), first.size()));
    EXPECT_EQ(unit->mVideoSsrc.load(), 0xAABBCCDDu);
    EXPECT_EQ(unit->mVideoSeq.load(), 102u);
    EXPECT_EQ(unit->mAudioSsrc.load(), 0x01020304u);
    EXPECT_NE(out.find("Video SSRC Changed! 0 -> " + std::to_string(0xAABBCCDDu)), std::string::npos) << out;
    EXPECT_NE(out.find("Audio SSRC Changed! 0 -> 16909060"), std::string::npos) << out;
    size_t firstChange = out.find("Video SSRC Changed!");
    EXPECT_EQ(out.find("Video SSRC Changed!", firstChange + 1), std::string::npos)
        << "same SSRC logged twice";
    close(fd);
}

TEST(ReceiverReport, CarriesTheSourceSsrcSequenceAndTheSenderReportsLsr) {
    std::vector<uint8_t> sr(52, 0);
    const uint8_t lsr[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    memcpy(&sr[10], lsr, 4);
    uint8_t rr[RtspClientUnitEM::kRtcpRrSize];
    RtspClientUnitEM::buildReceiverReport(rr, 0x11223344, 0x12345, sr.data(), sr.size());
    const uint8_t expected[32] = {0x81, 0xC9, 0x00, 0x07, 0x44, 0x33, 0x22, 0x11, 0x11, 0x22, 0x33,
                                  0x44, 0,    0,    0,    0,    0,    0,    0x23, 0x45, 0,    0,
                                  0,    0,    0xDE, 0xAD, 0xBE, 0xEF, 0,    0,    0,    0};
    EXPECT_EQ(0, memcmp(rr, expected, 32));
    RtspClientUnitEM::buildReceiverReport(rr, 1, 2, sr.data(), 13);  // too short for an LSR
    EXPECT_EQ(0, memcmp(rr + 24, expected + 28, 4));
}

// A sender report of `ssrc` with NTP time `ntp` and RTP time `rtpTs`, 52 bytes as cameras send.
std::vector<uint8_t> senderReport(uint32_t ssrc, uint64_t ntp, uint32_t rtpTs) {
    std::vector<uint8_t> sr(52, 0);
    sr[0] = 0x81;
    sr[1] = 200;
    sr[3] = 12;
    for (int i = 0; i < 4; ++i) {
        sr[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
        sr[16 + i] = static_cast<uint8_t>(rtpTs >> (24 - 8 * i));
    }
    for (int i = 0; i < 8; ++i) sr[8 + i] = static_cast<uint8_t>(ntp >> (56 - 8 * i));
    return sr;
}

TEST_F(ReceiverUnitTest, OnlyTheCamerasSenderReportsAreAnsweredAFewTimesASecond) {
    uint16_t base = 0;
    auto unit = enabledUdpUnit(&base);
    ASSERT_TRUE(camera.waitForRequests("PLAY", 1, 10000));
    int fd = udpSocketFrom("127.0.0.1");
    int foreign = udpSocketFrom("127.0.0.2");
    // The camera's RTCP comes from the server_port of its SETUP answer: here, from `fd`.
    RtspSessionInfo session;
    session.serverIp = "127.0.0.1";
    session.transport.serverRtcpPort = boundPort(fd);
    unit->applySessionInfo(session);
    sendDatagram(fd, base, rtpPacket(4242, 0x11223344, 100));
    ASSERT_TRUE(sink.waitForCalls(1, 5000));
    EXPECT_FALSE(unit->senderClock().valid);
    // Another port of the camera's address is not its RTCP sender.
    int otherPort = udpSocketFrom("127.0.0.1");
    uint8_t rr[64];
    // Neither a foreign sender, nor another packet type, nor a short or lying datagram, nor the
    // audio port (never set up) gets an answer.
    std::vector<uint8_t> sr = senderReport(0x11223344, 0xE1234567DEADBEEFull, 90000);
    sendDatagram(foreign, base + 1, sr);
    sendDatagram(otherPort, base + 1, sr);
    std::vector<uint8_t> receiverReport = sr;
    receiverReport[1] = 201;
    std::vector<uint8_t> lying = sr;
    lying[3] = 40;
    for (const auto& bad : {receiverReport, lying, std::vector<uint8_t>(8, 0x81)})
        sendDatagram(fd, base + 1, bad);
    sendDatagram(fd, base + 11, sr);
    EXPECT_LT(recv(foreign, rr, sizeof(rr), 0), 0);
    EXPECT_LT(recv(otherPort, rr, sizeof(rr), 0), 0);
    EXPECT_LT(recv(fd, rr, sizeof(rr), 0), 0);
    EXPECT_FALSE(unit->senderClock().valid) << "a foreign or malformed report set the clock";

    // The camera's report is answered and gives the sender clock; a burst gets one answer.
    for (int i = 0; i < 20; ++i) sendDatagram(fd, base + 1, sr);
    ASSERT_EQ(recv(fd, rr, sizeof(rr), 0), 32);  // its bytes: ReceiverReport test
    EXPECT_EQ(rr[19], 4242 & 0xff);
    EXPECT_LT(recv(fd, rr, sizeof(rr), 0), 0) << "more than one answer to a burst";
    RtcpSenderClock clock = unit->senderClock();
    EXPECT_TRUE(clock.valid);
    EXPECT_EQ(clock.ntp, 0xE1234567DEADBEEFull);
    EXPECT_EQ(clock.rtpTimestamp, 90000u);
    EXPECT_GT(clock.receivedNs, 0);

    unit->disable();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    sendDatagram(fd, base + 1, sr);
    EXPECT_LT(recv(fd, rr, sizeof(rr), 0), 0) << "answered while disabled";
    for (int s : {fd, foreign, otherPort}) close(s);
}

TEST_F(ReceiverUnitTest, RtpIsTakenOnlyFromTheCamerasAddressAndPortAndOfItsStream) {
    auto unit = makeUnit(false, freePortBase());
    const uint16_t base = unit->mVideoPortBase.load();
    std::atomic<int> observed{0};
    unit->mRtpPacketObserver = [&](const unsigned char*, unsigned long, int64_t) { ++observed; };
    int fd = udpSocketFrom("127.0.0.1");
    int otherPort = udpSocketFrom("127.0.0.1");  // another user on the camera's address
    int foreign = udpSocketFrom("127.0.0.2");
    // Before any session nothing is taken, so stray packets cannot choose the codec.
    sendDatagram(fd, base, rtpPacket(1, 0x1111, 100));
    unit->enable();
    ASSERT_TRUE(camera.waitForRequests("PLAY", 1, 10000));
    cameraAt(*unit, boundPort(fd));
    {
        // A flood of foreign packets writes a few lines, not one per packet.
        LogCapture log(false);
        for (uint16_t i = 0; i < 50; ++i) sendDatagram(foreign, base, rtpPacket(i, 0x1111, 100));
        sendDatagram(fd, base, rtpPacket(100, 0x1111, 100));  // settles the stream
        ASSERT_TRUE(sink.waitForCalls(1, 5000));
        log.stop();
        EXPECT_GE(log.errCount("not the camera"), 1);
        EXPECT_LE(log.errCount("not the camera"), 5);
    }
    auto send = [&](int from, int seq, uint32_t ssrc) {
        sendDatagram(from, base, rtpPacket(seq, ssrc, 100));
    };
    // Not from the server_port: neither the stream's SSRC nor a new one that continues it. The
    // camera's other streams are dropped however many; a new SSRC that continues the stream is
    // the same stream, followed at once. Each phase ends with a packet taken, so all before it
    // are taken or dropped before the next session's answer.
    for (int i = 0; i < 20; ++i) send(otherPort, 101 + i, 0x6666), send(otherPort, 101 + i, 0x1111);
    for (int i = 0; i < 20; ++i) send(fd, 3000 + i, 0x3333);
    send(fd, 101, 0x4444);
    ASSERT_TRUE(sink.waitForCalls(2, 5000));
    // Without a server_port a new SSRC is still followed only from the stream's port.
    cameraAt(*unit, 0);
    send(fd, 200, 0x5555);
    for (int i = 0; i < 20; ++i) send(otherPort, 201 + i, 0x6666);
    send(fd, 221, 0x5555);
    ASSERT_TRUE(sink.waitForCalls(4, 5000));
    // source= naming another address: both are the camera's; a loopback one of a camera
    // elsewhere is a firmware's default, and loopback is then not the camera.
    cameraAt(*unit, 0, "127.0.0.1", "127.0.0.2");
    send(fd, 300, 0x7777), send(foreign, 301, 0x7777);
    ASSERT_TRUE(sink.waitForCalls(6, 5000));
    cameraAt(*unit, 0, "192.0.2.1", "127.0.0.1");
    send(fd, 400, 0x8888);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(observed.load(), 6);
    const int seqs[6] = {100, 101, 200, 221, 300, 301};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(readBe16At(calls[i], 2), seqs[i]);

    // With address filtering off, a relay's address is fine.
    unit.reset();
    RtspClientOptions options;
    options.filterSourceAddress = false;
    auto open = makeUnit(false, base);
    open->setOptions(options);
    open->enable();
    ASSERT_TRUE(camera.waitForRequests("PLAY", 2, 10000));
    sendDatagram(foreign, base, rtpPacket(7, 0x4444, 100));
    EXPECT_TRUE(sink.waitForCalls(7, 5000));
    for (int s : {fd, otherPort, foreign}) close(s);

    // The same unit to a camera at [::1]: its running threads get IPv6 sockets on the same ports,
    // which trust only the camera's address and port and answer its sender reports there.
    TestCamera camera6;
    if (!camera6.start("::1", 0)) GTEST_SKIP() << "no IPv6 loopback";
    open->setOptions(RtspClientOptions());
    open->init(camera6.url(), "", "", true, true, false);
    open->enable();
    ASSERT_TRUE(camera6.waitForRequests("PLAY", 1, 10000));
    EXPECT_TRUE(open->connectStatus().ipv6);
    const int fd6 = udpSocketFrom("::1"), otherPort6 = udpSocketFrom("::1");
    cameraAt(*open, boundPort(fd6), "::1");
    sendDatagram(otherPort6, base, rtpPacket(500, 0x9999, 100));
    sendDatagram(fd6, base, rtpPacket(501, 0x9999, 100));
    ASSERT_TRUE(sink.waitForCalls(8, 5000));
    EXPECT_TRUE(portIsFree(base)) << "the IPv4 socket is still bound";
    sendDatagram(fd6, base + 1, senderReport(0x9999, 1, 2));
    uint8_t rr[64];
    EXPECT_EQ(recv(fd6, rr, sizeof(rr), 0), 32) << "no receiver report to the camera's IPv6 address";
    // A camera elsewhere naming loopback as its source: ::1 is not the camera.
    cameraAt(*open, boundPort(fd6), "2001:db8::5", "::1");
    sendDatagram(fd6, base, rtpPacket(502, 0x9999, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    calls = sink.calls();
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(readBe16At(calls[7], 2), 501);
    for (int s : {fd6, otherPort6}) close(s);
}

// Which addresses a session trusts: the camera's, and a source= beside it only where plausible.
TEST(CameraHosts, SourceIsTakenBesideTheCameraOnlyWhereItCouldBeTheCamera) {
    struct Case {
        const char* peer;
        const char* source;
        const char* trusted;  // the camera's address, then source='s where kept
    } cases[] = {
        {"2001:db8::1", "2001:db8::2", "2001:db8::1 2001:db8::2"},
        {"2001:db8::1", "::1", "2001:db8::1"},        // loopback of a camera elsewhere
        {"2001:db8::1", "192.0.2.2", "2001:db8::1"},  // the other family
        {"2001:db8::1", "::", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1", "2001:db8::1"},
        {"::1", "::2", "::1 ::2"},
        {"", "2001:db8::2", "2001:db8::2"},                  // stands in for an unknown camera address
        {"fe80::1%lo", "fe80::2", "fe80::1%lo fe80::2%lo"},  // takes the camera's zone
        {"192.0.2.1", "127.0.0.1", "192.0.2.1"},
        {"192.0.2.1", "::ffff:192.0.2.1", "192.0.2.1"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        NetEndpoint peer, source;
        if (*c.peer != '\0') {
            ASSERT_TRUE(NetEndpoint::parse(c.peer, 0, &peer)) << c.peer;
        }
        if (*c.source != '\0') {
            ASSERT_TRUE(NetEndpoint::parse(c.source, 0, &source)) << c.source;
        }
        const bool known = rtsp_receive_internal::chooseCameraHosts(&peer, &source);
        EXPECT_EQ(known, *c.trusted != '\0');
        EXPECT_EQ(peer.getIP() + (source.family() != 0 ? " " + source.getIP() : ""), c.trusted)
            << c.peer << " / " << c.source;
    }
}

TEST_F(ReceiverUnitTest, KeyframeBurstOf400PacketsIsNotDroppedByTheKernel) {
    uint16_t base = 0;
    auto unit = enabledUdpUnit(&base);
    ASSERT_TRUE(camera.waitForRequests("PLAY", 1, 10000));
    int fd = udpSocketFrom("127.0.0.1");
    cameraAt(*unit, boundPort(fd));
    for (uint16_t i = 0; i < 400; ++i) sendDatagram(fd, base, rtpPacket(i, 0x5EED, 1400));
    EXPECT_TRUE(sink.waitForCalls(400, 20000)) << sink.calls().size() << " of 400 arrived";
    close(fd);
}

namespace {

// The child's part of the zone test: 0 when RTP arrived and a receiver report went back, 1 when
// not, 77 when the namespace or the address cannot be made here.
int streamFromLinkLocalCamera() {
    using client_test::CameraRig;
    constexpr int kSkip = 77;
    if (unshare(CLONE_NEWNET) != 0) return kSkip;
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq flags{};
    strncpy(flags.ifr_name, "lo", IFNAMSIZ - 1);
    struct {  // the kernel's in6_ifreq
        in6_addr address;
        uint32_t prefixLength;
        int interfaceIndex;
    } link{};
    inet_pton(AF_INET6, "fe80::1", &link.address);
    link.prefixLength = 64;
    link.interfaceIndex = static_cast<int>(if_nametoindex("lo"));
    const bool made = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &flags) == 0 &&
                      (flags.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &flags) == 0) &&
                      ioctl(fd, SIOCSIFADDR, &link) == 0;
    if (fd >= 0) close(fd);
    if (!made) return kSkip;
    testkit::ClipStreamerOptions options = CameraRig::loopOptions();
    options.senderReportIntervalMs = 100;
    testkit::ClipStreamer streamer(testkit::VideoCodec::H264, testkit::readClip("h264_single_slice.264"),
                                   options);
    TestCamera camera(CameraRig::scriptFor(streamer));
    camera.setStreamerFactory(streamer.factory());
    // The new address may not be bindable at once.
    bool listening = false;
    for (int i = 0; i < 100 && !(listening = camera.start("fe80::1%lo", 0)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!listening) return kSkip;
    RtspClientUnitEM unit(camera.url(), "", "", false);
    std::atomic<int> packets{0};
    unit.mRtpPacketObserver = [&](const unsigned char*, unsigned long, int64_t) { ++packets; };
    unit.enable();
    for (int i = 0; i < 500 && (packets.load() < 10 || streamer.receivedRtcp().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return packets.load() >= 10 && !streamer.receivedRtcp().empty() ? 0 : 1;
}

}  // namespace

// A camera at a link-local address reached through its zone (rtsp://[fe80::1%25lo]:port/) over
// UDP: the scope of the address goes into the source filter and the receiver reports. Only in a
// network namespace of the test's own, where lo gets that address.
TEST(ReceiverUnitZones, LinkLocalCameraWithAZoneStreamsOverUdp) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(30);  // a child that hangs ends by the signal, and fails
        _exit(streamFromLinkLocalCamera());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace with a link-local address here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no RTP, or no receiver report, over the link-local address";
}

// The port base is not derived from anything another process can know or share: a forked
// child, with every byte of its parent's state, draws another base than its parent.
TEST(ReceiverUnitPorts, ABaseIsNotPredictableFromTheProcessState) {
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    // Forked while this process has a single thread; no camera listens at port 9.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* unit = new RtspClientUnitEM("rtsp://127.0.0.1:9/none", "", "", false);
        unit->enable();
        uint16_t base = unit->mVideoPortBase.load();
        _exit(write(result[1], &base, sizeof(base)) == sizeof(base) ? 0 : 1);  // no clean-up in the child
    }
    uint16_t theirs = 0;
    pollfd pfd{result[0], POLLIN, 0};
    bool answered = poll(&pfd, 1, 20000) == 1 && read(result[0], &theirs, sizeof(theirs)) == sizeof(theirs);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);  // its ports are free again
    for (int fd : result) close(fd);
    ASSERT_TRUE(answered);
    RtspClientUnitEM unit("rtsp://127.0.0.1:9/none", "", "", false);
    unit.enable();
    const uint16_t mine = unit.mVideoPortBase.load();
    for (uint16_t base : {theirs, mine}) {
        EXPECT_GE(base, 10000);
        EXPECT_LE(base, 60000);
    }
    EXPECT_NE(theirs, mine) << "the child's draw repeated";
}

// The receive threads wait a minute here: destruction must wake them, not outwait them.
TEST_F(ReceiverUnitTest, UdpThreadsHoldTheirPortsFromStartThreadUntilWokenByDestruction) {
    client_test::ScopedTimeConstants longWaits(3000, 60000);
    uint16_t base = freePortBase();
    ASSERT_NE(base, 0);
    auto unit = makeUnit(false, base);
    unit->mAudioTrack = true;
    // enable() sends SETUP right after this: the camera may send to these ports at once.
    unit->startThread();
    for (uint16_t p : {base, uint16_t(base + 1), uint16_t(base + 10), uint16_t(base + 11)})
        EXPECT_FALSE(portIsFree(p)) << "port " << p << " not bound";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the threads are in their waits
    const auto start = std::chrono::steady_clock::now();
    unit.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
        << "a thread slept out its wait";
    for (uint16_t p : {base, uint16_t(base + 1), uint16_t(base + 10), uint16_t(base + 11)})
        EXPECT_TRUE(portIsFree(p)) << "port " << p << " still bound after destruction";
}

TEST_F(ReceiverUnitTest, NullAddressShutsTheChannelDownForGood) {
    uint16_t base = freePortBase();
    ASSERT_NE(base, 0);
    RtspClientUnitEM unit("rtsp://null/stream", "", "", false);
    unit.setReceivePortBase(base);
    LogCapture log;
    unit.enable();
    log.stop();
    EXPECT_EQ(log.outCount("rtsp url found null ip, disbale this channel.\n"), 1);
    unit.setReceivePortBase(base);
    unit.enable();
    EXPECT_EQ(unit.mThreadVideoRtp, nullptr);
    EXPECT_TRUE(portIsFree(base));
    EXPECT_EQ(unit.mCurlRtsp, nullptr);
}

// A frame `$ channel length payload` as the RTSP session hands it over.
std::vector<uint8_t> interleaved(uint8_t channel, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(4 + payload.size());
    f[0] = '$';
    f[1] = channel;
    f[2] = static_cast<uint8_t>(payload.size() >> 8);
    f[3] = static_cast<uint8_t>(payload.size() & 0xff);
    std::copy(payload.begin(), payload.end(), f.begin() + 4);
    return f;
}

TEST_F(ReceiverUnitTest, InterleavedFramesAreDemultiplexedByChannel) {
    struct Frame {
        std::vector<uint8_t> bytes;
        size_t length;     // handed to the callback
        size_t sinkCalls;  // after it
    };
    auto unit = makeUnit(true, 0);
    auto feed = [&](std::vector<Frame> frames) {
        for (Frame& f : frames) {
            unit->fRecvTcpCallback(f.bytes.data(), f.length);
            EXPECT_EQ(sink.calls().size(), f.sinkCalls) << "frame on channel " << int(f.bytes[1]);
        }
    };
    std::vector<uint8_t> rtp = rtpPacket(9, 0xCAFE, 256);
    std::vector<uint8_t> video = interleaved(0, rtp);
    // A frame read while no session plays (the TEARDOWN exchange of disable) goes nowhere.
    feed({{video, video.size(), 0}});
    unit->UnitBase::enable();  // the flag only: no session is needed to feed frames by hand
    int64_t before = Utils::getBeginTimestamp();
    std::vector<uint8_t> lying = video;
    lying[2] = 0x7f;
    std::vector<uint8_t> rtcp = interleaved(1, {0x81, 200, 0, 1, 0, 0, 0, 0});
    std::vector<uint8_t> empty = interleaved(0, {});
    LogCapture log;
    feed({{video, video.size(), 1},
          {lying, 104, 2},  // the call's length wins over the frame header's
          {rtcp, rtcp.size(), 2},
          {interleaved(7, rtp), 260, 2},
          {empty, 4, 2},
          {empty, 2, 2},
          {interleaved(2, rtp), 260, 3}});  // audio RTP travels with the audio data type
    unit->fRecvTcpCallback(nullptr, 10);
    log.stop();
    auto calls = sink.calls();
    EXPECT_EQ(calls[0].length, 256u);
    EXPECT_EQ(0, memcmp(calls[0].buffer->getVaddr(), rtp.data(), 256));
    EXPECT_EQ(calls[1].length, 100u);
    EXPECT_EQ(log.outCount("receive RTCP of channel 1\n"), 1);
    EXPECT_EQ(log.errCount("rtsp: unknown rtp channel 7\n"), 1);
    EXPECT_GE(unit->mLastRtpTimeNs.load(), before);

    // A camera that assigned interleaved=4-5: video is read there, channel 0 is dropped, and a
    // sender report on 5 sets the sender clock.
    RtspSessionInfo session;
    session.transport.rtpChannel = 4;
    session.transport.rtcpChannel = 5;
    unit->applySessionInfo(session);
    std::vector<uint8_t> sr = interleaved(5, senderReport(0xCAFE, 0x0102030405060708ull, 1234));
    feed({{video, video.size(), 3}, {interleaved(4, rtp), 260, 4}, {sr, sr.size(), 4}});
    RtcpSenderClock clock = unit->senderClock();
    EXPECT_TRUE(clock.valid);
    EXPECT_EQ(clock.ntp, 0x0102030405060708ull);
    EXPECT_EQ(clock.rtpTimestamp, 1234u);
}

// The stream a session follows, fed as interleaved frames: the PLAY answer's RTP-Info seq is a
// hint, checked against the packets. A packet: seq, SSRC, delivered. (A lying ssrc=, an SSRC per
// group of pictures and an old stream beside the RTP-Info one: the camera zoo.)
TEST_F(ReceiverUnitTest, SessionFollowsTheStreamThePacketsShowNotTheHints) {
    using Packets = std::vector<std::tuple<int, uint32_t, bool>>;
    Packets oldAndNew;  // an old stream beside the new
    for (int i = 0; i < 16; ++i) oldAndNew.emplace_back(100 + i, 0x1D, false);
    for (int i = 0; i < 6; ++i)
        oldAndNew.insert(oldAndNew.begin() + 10 + 2 * i, std::make_tuple(5000 + i, 0x0Eu, true));
    Packets beforeAnswer = oldAndNew;  // two old packets came before the PLAY answer
    std::get<2>(beforeAnswer[0]) = std::get<2>(beforeAnswer[1]) = true;
    const int patience = rtsp_receive_internal::SsrcTracker::kHintPatience;
    Packets wrongHint;  // given up after a while; a stream that continues it after all takes over
    for (int i = 0; i < patience + 9; ++i) wrongHint.emplace_back(i, 0xD1, i >= patience - 1);
    wrongHint.insert(wrongHint.end(),
                     {{40000, 0xD2, true}, {40001, 0xD2, true}, {patience + 9, 0xD1, false}});
    Packets restarted{{10, 0xE1, true}, {11, 0xE1, true}};  // the encoder restarts: another SSRC
    const int restartAfter = rtsp_receive_internal::SsrcTracker::kRestartAfter;
    for (int i = 0; i < restartAfter + 2; ++i) restarted.emplace_back(30000 + i, 0xE2, i >= restartAfter - 1);
    // A multicast group's stream is shared: what it carried before the packet the RTP-Info names
    // (a camera that restarted it for this PLAY and answered late) is the session's all the same.
    Packets shared;
    for (int i = 0; i < patience + 4; ++i) shared.emplace_back(i < 3 ? 600 + i : 1000 + i, 0xF1, true);
    struct Case {
        const char* name;
        int rtpInfoSeq;    // -1: none
        size_t hintAfter;  // packets fed before the PLAY answer
        Packets packets;
        bool multicast = false;
    };
    const Case cases[] = {
        {"previous session's stream before the PLAY answer", 5000, 2, beforeAnswer},
        {"RTP-Info of the stream followed",
         700,
         2,
         {{700, 0xC1, true}, {701, 0xC1, true}, {702, 0xC1, true}}},
        {"another stream of the camera", -1, 0, {{50, 0xC1, true}, {9000, 0xC2, false}, {51, 0xC1, true}}},
        {"RTP-Info seq no packet continues", 40000, 0, wrongHint},
        {"the camera restarts its stream", -1, 0, restarted},
        {"multicast: RTP-Info after the first packets", 1005, 0, shared, true},
    };
    auto unit = makeUnit(true, 0);
    unit->UnitBase::enable();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspSessionInfo session;
        session.transport.multicast = c.multicast;
        unit->applySessionInfo(session);
        const size_t before = sink.calls().size();
        Packets expected, got;
        for (size_t i = 0; i < c.packets.size(); ++i) {
            RtspRtpInfo info;
            info.present = info.hasSeq = true;
            info.seq = static_cast<uint16_t>(c.rtpInfoSeq);
            if (i == c.hintAfter && c.rtpInfoSeq >= 0) unit->applyRtpInfo(info);
            const auto& [seq, ssrc, delivered] = c.packets[i];
            auto frame = interleaved(
                0, testkit::makeRtpPacket(seq, 3000u * seq, false, testkit::Bytes(20, 1), 96, ssrc));
            unit->fRecvTcpCallback(frame.data(), frame.size());
            if (delivered) expected.push_back(c.packets[i]);
        }
        auto calls = sink.calls();
        for (size_t i = before; i < calls.size(); ++i)
            got.emplace_back(readBe16At(calls[i], 2),
                             readBe16At(calls[i], 8) << 16 | readBe16At(calls[i], 10), true);
        EXPECT_EQ(got, expected);
    }
}

// UDP datagrams that come before the PLAY answer wait for it, the oldest dropped beyond the bound:
// with RTP-Info only the stream continuing its seq goes on (not the previous session's stream
// alternating with it), without everything as it came, and a failed PLAY takes them along.
TEST_F(ReceiverUnitTest, DatagramsBeforeThePlayAnswerWaitForItsRtpInfo) {
    const size_t bound = RtspClientUnitEM::kHeldRtpPackets;
    client_test::ScopedTimeConstants slowReceive(3000, 5000);  // the answer must wake the receiver
    camera.setStreamerFactory([] { return std::unique_ptr<CameraStreamer>(); });  // no server_port=
    size_t plays = 0;
    for (int status : {200, 0, 500}) {  // 0: 200 without RTP-Info
        SCOPED_TRACE(status);
        CameraReply play;
        play.status = status == 0 ? 200 : status;
        play.delayMs = 300;
        if (status == 200) play.headers = {{"RTP-Info", "url=trackID=1;seq=1000"}};
        camera.setReply("PLAY", play);
        const uint16_t base = freePortBase();
        auto unit = makeUnit(false, base);
        const size_t before = sink.calls().size();
        std::thread owner([&] { unit->enable(); });
        const bool asked = camera.waitForRequests("PLAY", ++plays, 10000);
        int fd = udpSocketFrom("127.0.0.1");
        for (size_t i = 0; asked && i < bound + 16; ++i) {  // the first 16 are pushed out
            const bool old = i >= 16 && i % 2 == 0;
            sendDatagram(fd, base,
                         old ? rtpPacket(30000 + (i - 16) / 2, 0xD, 40)
                             : rtpPacket(i < 16 ? 1000 + i : 1008 + i / 2, 0xA1, 40));
        }
        owner.join();
        ASSERT_TRUE(asked);
        const size_t expected = status == 500 ? 0 : bound / 2;
        EXPECT_TRUE(sink.waitForCalls(before + expected, 2000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto calls = sink.calls();
        ASSERT_EQ(calls.size(), before + expected);
        for (size_t i = before; i < calls.size(); ++i) {
            EXPECT_EQ(readBe16At(calls[i], 2), (status == 200 ? 1016 : 30000) + static_cast<int>(i - before));
            EXPECT_EQ(readBe16At(calls[i], 10), status == 200 ? 0xA1 : 0xD);
        }
        unit.reset();
        close(fd);
    }
}

// Records the state events and session ends of a unit. The record is shared with the unit's
// callbacks, which may still run on its threads after this object is gone, so the callbacks are
// never changed while the unit lives.
struct UnitEvents {
    struct Record {
        std::mutex mutex;
        std::vector<RtspStateEvent> states;
        std::atomic<int> sessionEnds{0};
    };
    explicit UnitEvents(RtspClientUnitEM& unit) {
        std::shared_ptr<Record> r = record;
        unit.mStateCallback = [r](const RtspStateEvent& e) {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->states.push_back(e);
        };
        unit.mSessionEndCallback = [r] { ++r->sessionEnds; };
    }
    bool waitFor(size_t n) {
        return thread_wait::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return states.size() >= n;
            },
            10000);
    }
    size_t count(RtspClientState state) {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& e : states) n += e.state == state;
        return n;
    }
    std::shared_ptr<Record> record = std::make_shared<Record>();
    std::mutex& mutex = record->mutex;
    std::vector<RtspStateEvent>& states = record->states;
    std::atomic<int>& sessionEnds = record->sessionEnds;
};

TEST_F(ReceiverUnitTest, DisabledUnitStaysDisconnectedAndSendsOneTeardown) {
    client_test::ScopedTimeConstants quick(60, 20);
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        TestCamera cam;
        ASSERT_TRUE(cam.start());
        auto unit = std::make_unique<RtspClientUnitEM>(cam.url(), "", "", tcp);
        UnitEvents events(*unit);
        unit->enable();
        ASSERT_TRUE(cam.waitForRequests("PLAY", 1, 10000));
        unit->disable();
        EXPECT_EQ(events.sessionEnds.load(), 1);
        // Many silence time-outs later the camera has seen nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        auto start = std::chrono::steady_clock::now();
        unit.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "threads not woken";
        EXPECT_EQ(client_test::methodCount(cam, "PLAY"), 1u);
        EXPECT_EQ(client_test::methodCount(cam, "TEARDOWN"), 1u);
        EXPECT_EQ(events.count(RtspClientState::Playing), 1u);
        EXPECT_EQ(events.count(RtspClientState::Stopped), 1u);
        EXPECT_EQ(events.count(RtspClientState::Reconnecting), 0u);
    }
}

// A base whose ports another socket holds (the video pair, or only the audio pair the SETUP never
// offers) is drawn again; the four ports of the new one are bound by the unit alone and kept
// across reconnects.
TEST_F(ReceiverUnitTest, PortsHeldByAnotherSocketGiveANewBaseBoundAloneAndKeptAcrossReconnects) {
    for (int held : {0, 10}) {
        SCOPED_TRACE(held);
        uint16_t base = freePortBase();
        ASSERT_NE(base, 0);
        int blockers[2];
        for (int i = 0; i < 2; ++i) {
            blockers[i] = udpSocket();
            sockaddr_in a = loopback(static_cast<uint16_t>(base + held + i));
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(bind(blockers[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        }
        TestCamera cam;
        ASSERT_TRUE(cam.start());
        auto unit = std::make_unique<RtspClientUnitEM>(cam.url(), "", "", false);
        unit->setReceivePortBase(base);
        unit->mAudioTrack = true;
        unit->enable();
        ASSERT_TRUE(cam.waitForRequests("PLAY", 1, 10000));
        const uint16_t chosen = unit->mVideoPortBase.load();
        EXPECT_NE(chosen, base);
        EXPECT_EQ(unit->mAudioPortBase.load(), static_cast<uint16_t>(chosen + 10));
        for (uint16_t p : {chosen, uint16_t(chosen + 1), uint16_t(chosen + 10), uint16_t(chosen + 11)})
            EXPECT_FALSE(portIsFree(p)) << "port " << p << " not bound, or shared";
        EXPECT_NE(cam.requests()[2].header("Transport").find("client_port=" + std::to_string(chosen)),
                  std::string::npos);
        unit->disable();
        unit->enable();
        EXPECT_EQ(unit->mVideoPortBase.load(), chosen);
        unit->disable();
        unit.reset();
        EXPECT_EQ(client_test::methodCount(cam, "PLAY"), 2u);
        EXPECT_EQ(client_test::methodCount(cam, "TEARDOWN"), 2u);
        for (int fd : blockers) close(fd);
    }
}

// The unit's one attempt failed at `request`: Connecting then Failed for `reason`, `states` events in all.
void expectFailedAttempt(RtspClientUnitEM& unit, UnitEvents& events, size_t states,
                         const std::string& request, int curlCode, int status, RtspClientReason reason) {
    RtspConnectStatus failed = unit.connectStatus();
    EXPECT_EQ(failed.attempts, 1u);
    EXPECT_FALSE(failed.connected);
    EXPECT_EQ(failed.failure.request, request);
    EXPECT_EQ(failed.failure.curlCode, curlCode);
    EXPECT_EQ(failed.failure.status, status);
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(events.states.size(), states);
    EXPECT_EQ(events.states[0].state, RtspClientState::Connecting);
    EXPECT_EQ(events.states[1].state, RtspClientState::Failed);
    EXPECT_EQ(events.states[1].reason, reason);
    EXPECT_EQ(events.states[1].rtspStatus, status);
}

TEST_F(ReceiverUnitTest, ConnectionFailureIsReportedWithItsReason) {
    // The unit found at the second attempt plays over TCP: its RECEIVE bounds the destruction.
    client_test::ScopedTimeConstants quick(3000, 1000, 25000, /*requestTimeoutMs=*/500);
    // A wrong password (the TEARDOWN after it is refused too and must not replace the reason),
    // then a missing stream that is found at the next attempt.
    for (int status : {401, 404}) {
        CameraScript script;
        script.auth = CameraScript::Auth::Digest;
        script.user = "admin";
        script.password = "secret";
        TestCamera cam(status == 401 ? script : CameraScript());
        ASSERT_TRUE(cam.start());
        CameraReply notFound;
        notFound.status = 404;
        if (status == 404) cam.queueReply("DESCRIBE", notFound);
        RtspClientUnitEM unit(cam.url(), "admin", "wrong", true);
        UnitEvents events(unit);
        unit.enable();
        expectFailedAttempt(unit, events, 2, "DESCRIBE", 0, status,
                            status == 401 ? RtspClientReason::Authentication : RtspClientReason::NotFound);
        if (status == 404) {
            unit.enable();
            RtspConnectStatus found = unit.connectStatus();
            EXPECT_EQ(found.attempts * 10 + found.connections, 21u);
            EXPECT_TRUE(found.connected);
            EXPECT_TRUE(found.failure.request.empty());
        }
    }
    LogCapture log;
    RtspClientUnitEM unit("rtsp://admin:secret@127.0.0.1:9/none", "admin", "secret", true);
    UnitEvents events(unit);
    unit.enable();
    unit.disable();
    log.stop();
    // The lines of the receiver name the URL without its password.
    for (const char* line :
         {"curlto rtsp://admin:***@", "close curl rtsp://admin:***@", "connect rtsp://admin:***@"})
        EXPECT_EQ(log.outCount(line) + log.errCount(line), 1) << line;
    EXPECT_EQ((log.out + log.err).find("secret"), std::string::npos);
    expectFailedAttempt(unit, events, 3, "OPTIONS", 7 /* CURLE_COULDNT_CONNECT */, 0,
                        RtspClientReason::Unreachable);
    EXPECT_EQ(unit.connectStatus().failure.osErrno, ECONNREFUSED);
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.states[1].osErrno, ECONNREFUSED);
    EXPECT_EQ(events.states[2].state, RtspClientState::Stopped);
}

// Only video RTP is a sign of life: RTCP (with libcurl's reads and with the direct read) does not
// hold off the reconnect of a stalled video, which tears the silent session down first.
TEST_F(ReceiverUnitTest, SilentVideoOverTcpIsTornDownAndReconnectedWhateverElseArrives) {
    for (bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "direct read" : "libcurl's reads");
        client_test::ScopedTimeConstants quick(300, 1000, 25000, /*requestTimeoutMs=*/400);
        CameraScript script;
        std::vector<uint8_t> rtp = rtpPacket(1, 0xF1, 100), sr = senderReport(0xF1, 1, 2);
        script.framesAfterPlay.push_back({0, std::string(rtp.begin(), rtp.end()), 0, 0});
        for (int i = 0; i < 150; ++i)
            script.framesAfterPlay.push_back({1, std::string(sr.begin(), sr.end()), 30, 0});
        TestCamera cam(script);
        ASSERT_TRUE(cam.start());
        RtspClientUnitEM unit(cam.url(), "", "", true);
        RtspClientOptions options;
        options.directInterleavedRead = direct;
        unit.setOptions(options);
        UnitEvents events(unit);
        unit.enable();
        ASSERT_TRUE(cam.waitForRequests("PLAY", 1, 10000));
        ASSERT_TRUE(cam.waitForRequests("PLAY", 2, 3000)) << "RTCP kept a stalled video alive";
        EXPECT_GE(events.sessionEnds.load(), 1) << "the session's last picture was not asked for";
        auto methods = cam.methods();
        EXPECT_LT(std::find(methods.begin(), methods.end(), "TEARDOWN") - methods.begin(),
                  std::find(methods.begin() + 4, methods.end(), "PLAY") - methods.begin());
        ASSERT_TRUE(events.waitFor(3));
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.states[2].state, RtspClientState::Reconnecting);
        EXPECT_EQ(events.states[2].reason, RtspClientReason::Silence);
    }
}

// Over UDP the eleventh video time-out in a row reconnects, the tenth does not, whatever audio
// arrives. The camera is slow to answer the TEARDOWN, so the count stays where the restart began.
TEST_F(ReceiverUnitTest, SilentVideoOverUdpReconnectsOnTheEleventhTimeoutWhateverAudioArrives) {
    client_test::ScopedTimeConstants quick(3000, 40);
    CameraReply slowTeardown;
    slowTeardown.delayMs = 300;
    camera.setReply("TEARDOWN", slowTeardown);
    uint16_t base = 0;
    auto unit = enabledUdpUnit(&base);
    ASSERT_TRUE(camera.waitForRequests("PLAY", 1, 10000));
    int fd = udpSocketFrom("127.0.0.1");
    cameraAt(*unit, boundPort(fd));
    std::atomic<bool> sending{true};
    std::thread audio([&] {
        for (uint16_t i = 0; sending; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(5)))
            sendDatagram(fd, base + 10, rtpPacket(i, 0xF2, 100));
    });
    EXPECT_TRUE(thread_wait::waitUntil([&] { return unit->mRtpTimeoutCount.load() == 11; }, 10000))
        << "the count never reached eleven";
    EXPECT_TRUE(camera.waitForRequests("TEARDOWN", 1, 250));
    EXPECT_EQ(unit->mRtpTimeoutCount.load(), 11) << "the restart did not begin at the eleventh time-out";
    EXPECT_TRUE(camera.waitForRequests("PLAY", 2, 10000));
    sending = false;
    audio.join();
    EXPECT_EQ(client_test::methodCount(camera, "TEARDOWN"), 1u);
    close(fd);
}

// A session whose RTSP connection is lost (reported on the session's own thread) is reconnected
// at once, long before its silence would tell; a late report of the replaced session does nothing.
TEST_F(ReceiverUnitTest, LostRtspConnectionIsReconnectedAtOnce) {
    client_test::ScopedTimeConstants slow(60000, 60000, 25000, /*requestTimeoutMs=*/400);
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        TestCamera cam;
        ASSERT_TRUE(cam.start());
        RtspClientUnitEM unit(cam.url(), "", "", tcp);
        unit.setReceivePortBase(freePortBase());
        UnitEvents events(unit);
        unit.enable();
        ASSERT_TRUE(cam.waitForRequests("PLAY", 1, 10000) && unit.mCurlRtsp->mAfterPlayCallback);
        std::function<void(RtspClientReason)> lost = unit.mCurlRtsp->mSessionLostCallback;
        ASSERT_TRUE(lost);
        std::thread(lost, RtspClientReason::Closed).join();
        EXPECT_TRUE(cam.waitForRequests("PLAY", 2, 5000));
        ASSERT_TRUE(events.waitFor(5));
        lost(RtspClientReason::Error);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(client_test::methodCount(cam, "PLAY"), 2u);
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.states[2].state, RtspClientState::Reconnecting);
        EXPECT_EQ(events.states[2].reason, RtspClientReason::Closed);
    }
    // A reconnect that fails (the camera restarts) is tried again at the TCP watchdog's pace over
    // UDP too, not after eleven receive time-outs (2.2 s here).
    client_test::ScopedTimeConstants quick(300, 200, 25000, /*requestTimeoutMs=*/400);
    CameraReply restarting;
    restarting.status = 503;
    camera.queueReply("DESCRIBE", CameraReply());
    camera.queueReply("DESCRIBE", restarting);
    auto unit = makeUnit(false, freePortBase());
    unit->enable();
    ASSERT_TRUE(camera.waitForRequests("PLAY", 1, 10000));
    std::thread(unit->mCurlRtsp->mSessionLostCallback, RtspClientReason::Closed).join();
    EXPECT_TRUE(camera.waitForRequests("PLAY", 2, 1500));
}

}  // namespace
