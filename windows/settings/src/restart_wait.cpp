// The wait for a server restarted by new settings: a modal window and the thread that waits out the restart
// and then asks the server by the discovery probe whether it is back.
#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "core/lang_strings.h"
#include "core/program.h"
#include "link/discovery_send.h"
#include "link/network.h"
#include "protocol/bytes.h"
#include "runtime/clock.h"
#include "runtime/trace.h"
#include "settings/settings_forms.h"

namespace {

// A discovery reply from the awaited server: the reply tag and, over all six bytes, its identity.
// Announcements and boot-up notices never count.
bool AnswersFor(std::span<const std::uint8_t> datagram, const protocol::ServerIdentify& id) {
    namespace off = protocol::reply_offset;
    if (datagram.size() < off::kServerId + id.size() ||
        !protocol::StartsWithText(datagram, protocol::kReplyTag)) {
        return false;
    }
    return std::equal(id.begin(), id.end(), datagram.begin() + off::kServerId);
}

// Reads away what waits on an adapter socket before the first probe goes out on it: the answers to the
// settings writes (each write goes out several times, and each is answered) and replies to probes from before
// the restart. None of them can answer, and left queued they would use up the receives, or pass an answer
// from before the restart off as the server being back. What comes after the first probe stays: the receives
// of one attempt can be used up by the probe's own echo and other servers' replies, and the awaited answer is
// then read by the next attempt.
void DropQueuedDatagrams(win::SOCKET s) {
    constexpr int kMostDropped = 256;
    for (int i = 0; i < kMostDropped; ++i) {
        win::fd_set readable;
        win::FdZero(readable);
        win::FdSet(s, readable);
        const win::timeval now{0, 0};
        if (win::select(0, &readable, nullptr, nullptr, &now) <= 0 || !win::FdIsSet(s, readable)) {
            return;
        }
        std::array<std::uint8_t, protocol::kReplySize> buffer{};
        sockaddr_in from{};
        int fromLength = sizeof from;
        if (win::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength) == win::SOCKET_ERROR &&
            win::WSAGetLastError() != win::WSAEMSGSIZE) {
            return;
        }
    }
}

}  // namespace

TRestartingThread::TRestartingThread(TRestartingDlg& dialog, const ::ServerAddress& address)
    : ServerAddress(address), dialog_(dialog) {}

bool TRestartingThread::ProbeOnce(int adapter, bool& stop) {
    const auto slot = static_cast<std::size_t>(adapter);
    const win::SOCKET s = SocketTable[slot];
    protocol::DiscoveryProbe probe;
    probe.mac = AdapterTable.mac[slot];
    std::array<std::uint8_t, protocol::kTimeBlockSize> block{};
    MakeTimeBlock(block);
    probe.time = protocol::DecodeTimeBlock(block);
    const auto datagram = protocol::EncodeProbe(probe);
    const sockaddr_in& to = BroadcastAddrTable[slot];
    if (win::sendto(s, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
                    reinterpret_cast<const sockaddr*>(&to), sizeof to) == win::SOCKET_ERROR) {
        DebugPrint("TRestartingThread : sendto failed %d", win::WSAGetLastError());
        stop = true;
        return false;
    }
    for (int r = 0; r < kRestartReceivesPerAttempt && !Terminated(); ++r) {
        std::array<std::uint8_t, protocol::kReplySize> buffer{};
        sockaddr_in from{};
        int fromLength = sizeof from;
        const int n =
            win::recvfrom(s, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n == win::SOCKET_ERROR) {
            const int err = win::WSAGetLastError();
            if (err == win::WSAETIMEDOUT || err == win::WSAEMSGSIZE) {
                continue;  // nothing yet, or a datagram that is no reply
            }
            return false;
        }
        if (AnswersFor(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)),
                       ServerAddress.serverId)) {
            return true;
        }
        DebugPrint("TRestartingThread : %d bytes from %s are not the server's answer", n,
                   inet_ntoa(from.sin_addr));
    }
    return false;
}

void TRestartingThread::Execute() {
    ProbeResult = 4;
    for (int round = 0; round < kRestartWaitRounds && !Terminated(); ++round) {
        runtime::Sleep(kRestartWaitRoundMs);
    }
    const bool noProbe = PortavoForm != nullptr && PortavoForm->NoProbe.load();
    if (noProbe) {
        ProbeResult = 0;
    } else if (!Terminated()) {
        // The probe goes out on an adapter's socket: the one the exchange used, or, when the server was
        // reached over TCP, each adapter in turn.
        const int adapters = std::clamp<int>(AdapterTable.macn.load(), 0, kMaxAdapters);
        const auto index = static_cast<int>(CurrentSocketIndex.load());
        bool stop = adapters == 0;
        for (int adapter = 0; adapter < adapters; ++adapter) {
            if (index >= adapters || adapter == index) {
                DropQueuedDatagrams(SocketTable[static_cast<std::size_t>(adapter)]);
            }
        }
        for (int attempt = 0; attempt < kRestartProbeAttempts && ProbeResult != 0 && !stop && !Terminated();
             ++attempt) {
            const int adapter = index < adapters ? index : attempt % adapters;
            if (ProbeOnce(adapter, stop)) {
                ProbeResult = 0;
            }
        }
    }
    const int result = ProbeResult;
    Synchronize([this, result] { dialog_.ShowRestartResult(result); });
}

TRestartingDlg::TRestartingDlg(vcl::TComponent* AOwner)
    : TSettingsWindow(AOwner, "RestartingDlg", "TRestartingDlg") {
    SetBounds(0, 0, 360, 120);
    StaticText1 = Own<vcl::TStaticText>("StaticText1");
    StaticText1->SetParent(this);
    StaticText1->SetBounds(10, 12, 340, 17);
    StaticText1->FontColor = vcl::RGB(255, 0, 0);
    StaticText2 = Own<vcl::TStaticText>("StaticText2");
    StaticText2->SetParent(this);
    StaticText2->SetBounds(10, 40, 340, 17);
    CloseBtn = Own<vcl::TButton>("CloseBtn");
    CloseBtn->SetParent(this);
    CloseBtn->SetBounds(142, 76, 75, 25);
    CloseBtn->Default = true;
    CloseBtn->ModalResult = vcl::mrOk;
    CloseBtn->SetEnabled(false);
    OnShow = [this](vcl::TObject* s) { FormShow(s); };
}

TRestartingDlg::~TRestartingDlg() {
    thread_.reset();
}

void TRestartingDlg::FormShow(vcl::TObject*) {
    StaticText1->SetCaption(LangStrings[LangNo("!!!  The Server is Restarting  !!!")]);
    CloseBtn->SetCaption(LangStrings[LangNo("Close")]);
    const int size = CurrentLanguage == "Japanese" ? 10 : 8;
    StaticText2->FontSize = size;
    CloseBtn->Font.Size = size;
    SetCaption(AppTitle.Get());
    StaticText2->SetCaption(LangStrings[LangNo("Please wait for a moment until this dialog is active !")]);
    CloseBtn->SetEnabled(false);
    thread_.reset();  // the last showing's thread has handed its outcome over already
    try {
        thread_ = vcl::NewThread<TRestartingThread>(true, *this, ServerAddress);
        thread_->Priority = vcl::TThreadPriority::tpLower;
        thread_->Resume();
    } catch (const std::exception& e) {
        // Without its thread the window would never be closable: it shows the failure at once.
        DebugPrint("TRestartingDlg : the wait could not start: %s", e.what());
        thread_.reset();
        ShowRestartResult(4);
    }
}

void TRestartingDlg::ShowRestartResult(int probeResult) {
    StaticText2->SetCaption(probeResult == 0 ? LangStrings[LangNo("The server restarted successfully !")]
                                             : LangStrings[LangNo("The server restarted unsuccessfully !")]);
    DebugPrint("TRestartingDlg : %s", StaticText2->Caption().c_str());
    CloseBtn->SetEnabled(true);
}
