// Notification pop-ups: slots from the bottom of the work area up, the same texts shown once, texts the user
// closed with the remember flag kept out for the run, and a close by identity that spares a newer pop-up in
// the same slot.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "main_window_fixture.h"
#include "test_support/wait.h"
#include "vcl/input.h"

namespace {

// Every test starts the program on a work area 1280 wide and 984 high, so the slot positions
// checked below follow from those two numbers.
class Notifications : public shell_test::MainWindowFixture {
  protected:
    void SetUp() override {
        MainWindowFixture::SetUp();
        vcl::SetWorkArea({0, 0, 1280, 984});
        ASSERT_TRUE(StartProgram());
    }
    // Returns the slot the pop-up took or is already shown in, or -1 when nothing was shown;
    // `remember` is passed on as the third argument.
    static int Show(const std::string& a, const std::string& b, std::uint8_t remember = 0) {
        return MsgBox->ShowMsgBox(a, b, remember);
    }
    // The user's click on the pop-up's close picture.
    static void UserCloses(int slot) {
        TMsgBox* box = TMsgBox::ShownIn(slot);
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(vcl::input::Click(*box->Image_Close));
    }
};

TEST_F(Notifications, FourInARowTakeSlotsZeroToTwoThenNone) {
    const auto before = runtime::NowMs();
    EXPECT_EQ(Show("Printer A", "is printing"), 0);
    // Showing waits for the slide-in: a pop-up 204 high moving 2 pixels per 5 ms takes 102 steps,
    // so 510 ms of virtual time.
    EXPECT_EQ(runtime::NowMs() - before, (204U / 2) * 5) << "the slide moves 2 pixels each 5 ms";
    EXPECT_EQ(Show("Printer B", "is printing"), 1);
    EXPECT_EQ(Show("Printer C", "is printing"), 2);
    // The fourth text finds all three slots taken, so it gets -1 and a trace line.
    EXPECT_EQ(Show("Printer D", "is printing"), -1);
    EXPECT_TRUE(Trace().Contains("no more usable MsgBox !"));
    for (int slot = 0; slot < 3; ++slot) {
        const TMsgBox* box = TMsgBox::ShownIn(slot);
        ASSERT_NE(box, nullptr);
        // 1280 minus the width 254 minus a margin of 16 puts each box at left 1010.
        EXPECT_EQ(box->Left(), 1280 - 254 - 16);
        // Slot 0 sits at 984 - 204 = 780, slot 1 at 576, slot 2 at 372.
        EXPECT_EQ(box->Top(), 984 - (slot + 1) * 204) << "stacked from the work area's bottom up";
        EXPECT_TRUE(box->Image_Close->Enabled());
        EXPECT_EQ(box->Label_Caption->Caption(), MainFm->Caption());
    }

    // Slot 0 closed while 1 and 2 stay: the next one slides into slot 0.
    UserCloses(0);
    EXPECT_EQ(TMsgBox::ShownIn(0), nullptr);
    EXPECT_NE(TMsgBox::ShownIn(1), nullptr);
    // The lowest free slot is taken, not the one after the highest in use.
    EXPECT_EQ(Show("Printer D", "is printing"), 0);
}

TEST_F(Notifications, TheSameTextsInOtherCapitalsGiveTheShownSlot) {
    EXPECT_EQ(Show("Printer A", "is printing"), 0);
    // The comparison ignores case, so these texts find the pop-up in slot 0 and nothing new is
    // shown.
    EXPECT_EQ(Show("PRINTER a", "IS printing"), 0);
    EXPECT_EQ(TMsgBox::ShownIn(1), nullptr) << "nothing new was shown";
}

TEST_F(Notifications, ARememberedCloseKeepsTheTextsOutForTheRun) {
    ASSERT_EQ(Show("Printer A", "is printing", 1), 0);
    UserCloses(0);
    // -1 here marks texts kept out, the same answer as when no slot is free.
    EXPECT_EQ(Show("printer a", "is printing", 1), -1) << "remembered, ignoring case";
    EXPECT_TRUE(Trace().Contains("User closed the same MsgBox !"));
    EXPECT_EQ(Show("Printer A", "is printing", 0), 0) << "without the flag they are shown again";

    UserCloses(0);
    ASSERT_EQ(Show("Printer B", "is printing", 0), 0);
    UserCloses(0);
    EXPECT_EQ(Show("Printer B", "is printing", 0), 0) << "a close without the flag is not remembered";
}

TEST_F(Notifications, ACloseByIdentitySparesANewerPopUpInTheSameSlot) {
    ASSERT_EQ(Show("Printer A", "is printing"), 0);
    // The identity is taken before the close, so it still names the first pop-up after slot 0 is
    // reused.
    const TMsgBox::Identity first = TMsgBox::InSlot(0);
    UserCloses(0);
    ASSERT_EQ(Show("Printer B", "is printing"), 0);
    // CloseShown checks the identity, not only the slot, so the newer pop-up in slot 0 stays.
    EXPECT_FALSE(TMsgBox::CloseShown(first)) << "the first pop-up is gone; its slot holds another";
    ASSERT_NE(TMsgBox::ShownIn(0), nullptr);
    EXPECT_EQ(TMsgBox::ShownIn(0)->Label1->Caption(), "Printer B");
    EXPECT_TRUE(TMsgBox::CloseShown(TMsgBox::InSlot(0)));
    EXPECT_EQ(TMsgBox::ShownIn(0), nullptr);
}

TEST_F(Notifications, NothingIsShownWhileAnotherThreadHoldsTheLock) {
    // Two flags order the threads: held lets the main thread show only once the lock is taken, and
    // release keeps it taken until that show has returned.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread other([&] {
        MsgBoxMutex->lock();
        held = true;
        EXPECT_TRUE(test_support::WaitUntil([&] { return release.load(); }));
        MsgBoxMutex->unlock();
    });
    EXPECT_TRUE(test_support::WaitUntil([&] { return held.load(); }));
    // The show gives -1 instead of waiting for the lock, since the lock is only released after
    // this line.
    EXPECT_EQ(Show("Printer A", "is printing"), -1);
    release = true;
    // Joined before the second show, so the lock is free again.
    other.join();
    EXPECT_EQ(Show("Printer A", "is printing"), 0);
}

}  // namespace
