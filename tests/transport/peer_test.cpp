// Direct connections between real participants on loopback, with the real data server: the
// negotiation through the server, the data moving to the direct link, refusals, candidates in
// order, a link cut mid-session, and the socket route to the data server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/transport/SocketPeer.h"
#include "engine/transport/TransportInfo.h"
#include "tests/transport/TransportTestKit.h"
#include "tests/unit/TestSupport.h"

using namespace plexon;
using namespace plexon::test;

namespace {

// A link whose other end takes bytes slowly: the frame has one deadline in all (not one per
// piece), and once part of it went out it is never sent again from its header, which the
// reader would take for payload; the link breaks instead.
TEST(SocketPeerSend, AFrameHasOneDeadlineAndIsNeverResentFromItsHeader) {
    using namespace std::chrono_literals;
    CLogger log = MakeDebugLogger(0);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int small = 16 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);  // as peer sockets are
    transport::CSocketPeer::Options options;
    options.sendTimeout = 500ms;
    transport::CSocketPeer peer(transport::CUniqueFd(fds[0]), "1", "", options, log);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t got; (got = ::recv(fds[1], buffer, sizeof buffer, 0)) > 0;) {
            received.append(buffer, static_cast<std::size_t>(got));
            std::this_thread::sleep_for(10ms);  // about 400 KB/s: the frame would take 10 s
        }
    });
    const std::vector<BYTE> payload(4u << 20, 'x');
    EXPECT_FALSE(peer.Send(payload.data(), payload.size()));
    reader.join();  // the broken link ends the reader's stream
    ::close(fds[1]);
    ASSERT_GE(received.size(), 12u);
    EXPECT_EQ(received.rfind("DATA 400000 ", 0), 0u);
    EXPECT_EQ(received.find("DATA", 1), std::string::npos);
    EXPECT_LT(received.size(), 12 + payload.size());
}

constexpr int kSession = 777;
constexpr const char* kKey = "p2p-key";

std::vector<BYTE> RandomBlock(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<BYTE> bytes(n);
    // Half random, half runs, so the compressor has something to do both ways.
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = i % 2048 < 1024 ? static_cast<BYTE>(rng()) : static_cast<BYTE>(i / 2048);
    return bytes;
}

transport::PeerNodeOptions LoopbackOnly() {
    transport::PeerNodeOptions options;
    options.localAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    options.connectTimeout = std::chrono::milliseconds(5000);
    options.handshakeTimeout = std::chrono::milliseconds(5000);
    return options;
}

// A listening socket on loopback that plays the other end of a handshake with a script.
class FakePeer {
public:
    // script: what to send once "CONNECT <uid> " has arrived; empty: accept and say nothing.
    explicit FakePeer(std::string script, bool listen = true) : m_script(std::move(script)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        if (listen) {
            ::listen(m_listen, 4);
            m_thread = std::thread([this] { Serve(); });
        }
    }
    ~FakePeer() {
        ::shutdown(m_listen, SHUT_RDWR);
        if (const int fd = m_fd.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    int Port() const { return m_port; }
    bool Contacted() const { return m_contacted; }
    // What the client sent, once it has closed the connection (or 20 s passed).
    std::string ReceivedAfterClose() {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    bool ClosedByClient() const { return m_closed; }

private:
    void Serve() {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0 || !(p.revents & POLLIN))
            return;
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            return;
        m_fd = fd;
        m_contacted = true;
        bool sent = false;
        char buffer[256];
        for (;;) {
            pollfd r{fd, POLLIN, 0};
            if (::poll(&r, 1, 20000) <= 0)
                break;
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                m_closed = got == 0 || errno == ECONNRESET;
                break;
            }
            m_received.append(buffer, static_cast<std::size_t>(got));
            if (!sent && m_received.find("CONNECT ") == 0 &&
                m_received.find(' ', 8) != std::string::npos) {
                sent = true;
                ::send(fd, m_script.data(), m_script.size(), MSG_NOSIGNAL);
            }
        }
        m_fd = -1;
        ::close(fd);
    }

    std::string m_script;
    std::atomic<int> m_fd{-1};
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_contacted{false}, m_closed{false};
    std::string m_received;
};

class PeerTest : public ::testing::Test {
protected:
    PeerTest() : log(MakeDebugLogger(2)) {}

    void Join(TestParticipant& p, const std::string& role, bool p2p) {
        p.SetPeerNodeOptions(LoopbackOnly());
        p.SetVersionOption(p2p);
        ASSERT_TRUE(p.JoinSession(url.empty() ? server->Url() : url, kSession, kKey, role, p2p));
        ASSERT_TRUE(p.WaitUntil([&] { return p.Qid() > 0; })) << role << " did not join";
    }

    // Presenter and viewer with peer-to-peer on, until the viewer receives directly.
    void ConnectDirectly(TestParticipant& presenter, TestParticipant& viewer) {
        Join(presenter, "agent", true);
        Join(viewer, "viewer", true);
        ASSERT_TRUE(viewer.WaitUntil([&] {
            return viewer.PeerQids() == std::vector<int>{presenter.Qid()} && !viewer.Subscribed();
        })) << "the viewer made no direct connection";
        ASSERT_TRUE(presenter.WaitUntil([&] {
            return presenter.PeerQids() == std::vector<int>{viewer.Qid()} &&
                   !presenter.HaveSubscribers();
        })) << "the presenter made no direct connection";
    }

    void TearDown() override {
        if (HasFailure()) {
            // The engine's log of both ends, for a failure that happens only under load.
            const std::string text = output.Text();
            std::fprintf(stderr, "---- log ----\n%s\n",
                         text.substr(text.size() > 60000 ? text.size() - 60000 : 0).c_str());
        }
    }

    std::uint64_t DataDeliveries() { return server->Server().Stats().dataDeliveries; }

    // Sends blocks from the presenter and checks that the viewer gets every one intact.
    void SendBlocksAndCheck(TestParticipant& presenter, TestParticipant& viewer, unsigned seed,
                            int count) {
        const std::size_t before = viewer.Data().size();
        std::vector<std::vector<BYTE>> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(RandomBlock(20000 + 7919 * i, seed + i));
            ASSERT_TRUE(presenter.SendData(sent.back().data(), sent.back().size(), 0, 0));
        }
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.Data().size() >= before + count; }));
        const auto data = viewer.Data();
        ASSERT_EQ(data.size(), before + count);
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(data[before + i], sent[i]) << "block " << i;
    }

    DebugOutputCapture output;
    CLogger log;
    std::unique_ptr<TestServer> server = std::make_unique<TestServer>();
    std::string url;
};

TEST_F(PeerTest, DataMovesToTheDirectConnectionAndLeavesTheDataServer) {
    TestParticipant presenter(log), viewer(log);
    ConnectDirectly(presenter, viewer);
    EXPECT_TRUE(output.Contains("was not opened in any firewall automatically"));

    const std::uint64_t before = DataDeliveries();
    SendBlocksAndCheck(presenter, viewer, 11, 12);
    EXPECT_EQ(DataDeliveries(), before) << "data chunks went through the data server";

    // Commands from the viewer reach the presenter over the link, verified ones acknowledged.
    ASSERT_TRUE(viewer.SendCommand("FullUpdateRequested", true));
    ASSERT_TRUE(presenter.WaitUntil([&] {
        const auto c = presenter.Commands();
        return std::find(c.begin(), c.end(),
                         "FullUpdateRequested*qid=" + std::to_string(viewer.Qid())) != c.end();
    }));
    const std::string ping = "RequestControl*role=viewer";
    ASSERT_TRUE(
        presenter.SendData(reinterpret_cast<const BYTE*>(ping.c_str()), 0, viewer.Qid(), -1));
    EXPECT_TRUE(presenter.WaitUntil([&] {
        const auto participants = presenter.Participants();
        return participants.size() == 1 && participants[0].pending.empty();
    })) << "a verified command sent directly was never acknowledged: "
        <<
        [&] {
            std::string pending;
            for (const auto& record : presenter.Participants())
                for (const auto& command : record.pending)
                    pending +=
                        std::string(reinterpret_cast<const char*>(command.Data()),
                                    command.isText
                                        ? std::strlen(reinterpret_cast<const char*>(command.Data()))
                                        : 8) +
                        "@" + std::to_string(command.packetNumber) + " ";
            return pending;
        }();
    EXPECT_EQ(viewer.TransportInfoText(), "Currently getting Binary Data from Peer(s) (i.e. P2P)");
    EXPECT_NE(presenter.TransportInfoText().find("Qid: " + std::to_string(viewer.Qid())),
              std::string::npos);
}

TEST_F(PeerTest, AViewerWithoutPeerToPeerStaysOnTheDataServer) {
    TestParticipant presenter(log), viewer(log);
    Join(presenter, "agent", false);
    Join(viewer, "viewer", false);
    ASSERT_TRUE(presenter.WaitUntil([&] { return presenter.HaveSubscribers(); }));
    // The version answer says "no peer-to-peer": the presenter tells the viewer "off".
    ASSERT_TRUE(viewer.WaitUntil([&] { return output.Contains("*off*"); }));
    const std::uint64_t before = DataDeliveries();
    SendBlocksAndCheck(presenter, viewer, 5, 3);
    EXPECT_GT(DataDeliveries(), before);
    EXPECT_TRUE(viewer.PeerQids().empty());
    EXPECT_TRUE(viewer.Subscribed());
}

// A presenter that left peer-to-peer off hears none of it: a viewer that asks with its version
// option, tells its addresses, or sends "on", a candidate to dial or a failure to retry gets no
// listener, no dial and no "on"; the session stays on the data server.
TEST_F(PeerTest, APresenterWithoutPeerToPeerNeitherListensNorDials) {
    TestParticipant presenter(log), viewer(log);
    Join(presenter, "agent", false);
    Join(viewer, "viewer", true);  // its version option asks for direct connections
    ASSERT_TRUE(presenter.WaitUntil([&] { return presenter.HaveSubscribers(); }));
    FakePeer dialled("");
    const std::string own = "p2p*qid=" + std::to_string(viewer.Qid());
    const std::vector<std::string> hostile = {
        own + "*on*",
        own + "*tcp=0*uid=4242*ip=127.0.0.1:" + std::to_string(dialled.Port()) + "*",
        own + "*fail=0*",
    };
    viewer.StartPeerToPeer();  // its listener, and "tt*" with its addresses to the presenter
    for (const std::string& text : hostile)
        ASSERT_TRUE(
            viewer.SendData(reinterpret_cast<const BYTE*>(text.c_str()), 0, presenter.Qid(), -1));
    // A command sent after them: once the presenter has read it, it has read them.
    ASSERT_TRUE(viewer.SendCommand("AfterThePeerCommands", true));
    const std::string marker = "AfterThePeerCommands*qid=" + std::to_string(viewer.Qid());
    ASSERT_TRUE(presenter.WaitUntil([&] {
        const auto c = presenter.Commands();
        return std::find(c.begin(), c.end(), marker) != c.end();
    }));

    EXPECT_TRUE(presenter.TransportInfos().empty()) << "the presenter listened or kept a tag";
    EXPECT_TRUE(presenter.PeerQids().empty());
    EXPECT_FALSE(dialled.Contacted()) << "the presenter dialled the address a viewer named";
    const std::string text = output.Text();
    EXPECT_EQ(text.find("p2p*qid=" + std::to_string(presenter.Qid()) + "*on*"), std::string::npos)
        << "the presenter told the viewer to connect directly";
    EXPECT_NE(text.find("Ignoring Transport Tag: peer-to-peer is off"), std::string::npos);
    std::size_t refused = 0;
    for (std::size_t at = 0;
         (at = text.find("Ignoring P2PCommand: peer-to-peer is off", at)) != std::string::npos;
         ++at)
        ++refused;
    EXPECT_EQ(refused, hostile.size());
    SendBlocksAndCheck(presenter, viewer, 7, 3);
    EXPECT_TRUE(viewer.PeerQids().empty());
}

// The viewer is told to dial a candidate where an impostor answers; a sender in the session
// keeps sending through the data server meanwhile.
TEST_F(PeerTest, APeerWithTheWrongUidIsRefusedAndTheSessionStaysOnTheDataServer) {
    struct Case {
        const char* name;
        std::string (*script)(const std::string& viewerUid);
        bool viewerAnnounces;  // the echo was right, so the viewer said who it is
    } cases[] = {
        {"wrong echo",
         [](const std::string& uid) { return "CONNECT " + uid + " CONNECTED 5 ROCKNROLL 5 "; },
         false},
        {"wrong announcement",
         [](const std::string& uid) { return "CONNECT " + uid + " CONNECTED 777 ROCKNROLL 6 "; },
         true},
        {"asks for someone else",
         [](const std::string&) { return std::string("CONNECT 1 CONNECTED 777 ROCKNROLL 777 "); },
         false},
    };
    TestParticipant sender(log), viewer(log);
    Join(sender, "sender", false);
    Join(viewer, "viewer", true);
    viewer.StartPeerToPeer();
    ASSERT_FALSE(viewer.OwnInfo().tcpEndpoint.empty());
    ASSERT_TRUE(viewer.WaitUntil([&] { return !viewer.OwnInfo().uid.empty(); }));
    for (const Case& c : cases) {
        FakePeer impostor(c.script(viewer.OwnInfo().uid));
        viewer.P2PCommand("p2p*qid=" + std::to_string(sender.Qid()) +
                          "*tcp=0*uid=777*ip=127.0.0.1:" + std::to_string(impostor.Port()) + "*");
        // The viewer closes the connection after the refusal.
        const std::string received = impostor.ReceivedAfterClose();
        EXPECT_TRUE(impostor.ClosedByClient()) << c.name;
        EXPECT_EQ(received.find("CONNECT 777 "), 0u) << c.name;
        EXPECT_EQ(received.find("ROCKNROLL") != std::string::npos, c.viewerAnnounces) << c.name;
        ASSERT_TRUE(sender.WaitUntil([&] {
            return output.Contains("p2p*qid=" + std::to_string(viewer.Qid()) + "*fail=0*");
        })) << c.name;
        EXPECT_TRUE(viewer.PeerQids().empty()) << c.name;
        EXPECT_TRUE(viewer.Subscribed()) << c.name;
        output.Clear();
    }
    const std::uint64_t before = DataDeliveries();
    SendBlocksAndCheck(sender, viewer, 3, 2);
    EXPECT_GT(DataDeliveries(), before);
}

TEST_F(PeerTest, CandidatesAreTriedInOrderUntilOneConnects) {
    TestParticipant viewer(log);
    Join(viewer, "viewer", true);
    viewer.StartPeerToPeer();
    // The UID is drawn once the join's speed test is done, after the qid is known.
    ASSERT_TRUE(viewer.WaitUntil([&] { return !viewer.OwnInfo().uid.empty(); }));
    const std::string uid = viewer.OwnInfo().uid;
    const std::string good = "CONNECT " + uid + " CONNECTED 4242 ROCKNROLL 4242 ";
    {
        // The first refuses (nothing listens there): the second is dialled and taken.
        FakePeer closed("", false), second(good);
        viewer.P2PCommand(
            "p2p*qid=31*tcp=0*uid=4242*ip=127.0.0.1:" + std::to_string(closed.Port()) +
            "*ip=127.0.0.1:" + std::to_string(second.Port()) + "*");
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.PeerQids() == std::vector<int>{31}; }));
        EXPECT_TRUE(second.Contacted());
        EXPECT_FALSE(viewer.Subscribed());
    }
    // The fake closed its end: the connection is lost and the viewer subscribes again.
    ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.PeerQids().empty() && viewer.Subscribed(); }));
    {
        // The first connects: the second is never dialled.
        FakePeer first(good), second(good);
        viewer.P2PCommand("p2p*qid=32*tcp=0*uid=4242*ip=127.0.0.1:" + std::to_string(first.Port()) +
                          "*ip=127.0.0.1:" + std::to_string(second.Port()) + "*");
        ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.PeerQids() == std::vector<int>{32}; }));
        EXPECT_TRUE(first.Contacted());
        EXPECT_FALSE(second.Contacted());
    }
}

// Kills the presenter's end of the link from outside (ss -K, as root): both ends see it break.
TEST_F(PeerTest, ALinkCutMidSessionIsReportedAndMadeAgain) {
    TestParticipant presenter(log), viewer(log);
    const auto gate = viewer.UseGate();
    ConnectDirectly(presenter, viewer);
    const auto candidate = transport::ParseCandidate(
        viewer.OwnInfo().tcpEndpoint.substr(3, viewer.OwnInfo().tcpEndpoint.find('*') - 3));
    ASSERT_TRUE(candidate);
    SendBlocksAndCheck(presenter, viewer, 21, 3);
    const auto subscribes = [&] {
        std::lock_guard lock(gate->mutex);
        return std::count_if(gate->seen.begin(), gate->seen.end(), [](const std::string& s) {
            return s.find("&ac=sub&") != std::string::npos;
        });
    };
    const auto subscribedBefore = subscribes();
    const std::string kill =
        "ss -K dst 127.0.0.1 dport = :" + std::to_string(candidate->port) + " > /dev/null 2>&1";
    if (std::system(kill.c_str()) != 0)
        GTEST_SKIP() << "cannot cut a connection here (ss -K needs root and socket destroy)";
    ASSERT_TRUE(viewer.WaitUntil([&] { return output.Contains("*lost*"); }))
        << "nobody reported the lost link";
    ASSERT_TRUE(viewer.WaitUntil([&] { return subscribes() > subscribedBefore; }))
        << "the viewer did not subscribe again";
    // The presenter tries again and the link is made anew.
    ASSERT_TRUE(viewer.WaitUntil([&] {
        return viewer.PeerQids() == std::vector<int>{presenter.Qid()} && !viewer.Subscribed() &&
               presenter.PeerQids() == std::vector<int>{viewer.Qid()} &&
               !presenter.HaveSubscribers();
    })) << "the direct connection was not made again";
    const std::uint64_t before = DataDeliveries();
    SendBlocksAndCheck(presenter, viewer, 31, 4);
    EXPECT_EQ(DataDeliveries(), before);
}

TEST_F(PeerTest, LeavingEndsEveryPeerThreadPromptly) {
    TestParticipant presenter(log), viewer(log);
    ConnectDirectly(presenter, viewer);
    // A listener, two readers and the tasks must all end on the leave; the test's time limit
    // catches a thread that would not.
    viewer.LeaveSession();
    presenter.LeaveSession();
    EXPECT_TRUE(viewer.PeerQids().empty());
    EXPECT_TRUE(presenter.PeerQids().empty());
}

TEST_F(PeerTest, TheSocketRouteCarriesASessionLikeHttp) {
    server = std::make_unique<TestServer>(2000ms, 0);
    url =
        "http://127.0.0.1:" + std::to_string(server->Server().SocketPort()) + "/dataserver/ds.dll";
    TestParticipant presenter(log), viewer(log);
    presenter.SetSocketRoute(true);
    viewer.SetSocketRoute(true);
    Join(presenter, "agent", false);
    Join(viewer, "viewer", false);
    ASSERT_TRUE(presenter.WaitUntil([&] { return presenter.HaveSubscribers(); }));
    ASSERT_TRUE(viewer.WaitUntil([&] { return viewer.HostQid() == presenter.Qid(); }));
    const std::uint64_t before = DataDeliveries();
    SendBlocksAndCheck(presenter, viewer, 41, 5);
    EXPECT_GT(DataDeliveries(), before);
    ASSERT_TRUE(viewer.SendCommand("FullUpdateRequested", false));
    EXPECT_TRUE(presenter.WaitUntil([&] {
        const auto c = presenter.Commands();
        return std::find(c.begin(), c.end(), "FullUpdateRequested") != c.end();
    }));
    // The public address comes from the same port, in plain HTTP.
    viewer.StartPeerToPeer();
    EXPECT_NE(viewer.OwnInfo().publicAddress.find("127.0.0.1:"), std::string::npos);
}

}  // namespace
