// The Qt side of the renderers on Qt's offscreen platform: a session puts the loop's wait in Qt's queue,
// where a worker's post wakes it and every wait first brings the widgets up to date; uninstalled, it is asked
// nothing more and the loop waits on its own again; it ends the application object only when it made it;
// the program's pictures come in the size asked for, whatever extension their name carries.

#include <QApplication>
#include <QImage>
#include <cstdlib>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "qtui/session.h"
#include "runtime/message_loop.h"
#include "test_support/wait.h"

namespace {

class QtSession : public ::testing::Test {
  protected:
    QtSession() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }

    // Runs the loop until a worker's post ends it.
    void RunUntilAWorkerQuits() {
        std::thread worker([&] { loop_.Post([&] { loop_.Quit(); }); });
        const test_support::HangGuard guard("a loop that only a worker's post can end");
        loop_.Run();
        worker.join();
    }

    runtime::MessageLoop loop_;
};

TEST_F(QtSession, TheLoopWaitsInQtsQueueSyncingFirstUntilTheSessionIsUninstalled) {
    int syncs = 0;
    auto session = std::make_unique<qtui::Session>([&] { ++syncs; });
    ASSERT_NE(QApplication::instance(), nullptr) << "the session made the application object";
    RunUntilAWorkerQuits();
    EXPECT_GT(syncs, 0) << "a wait in Qt's queue brings the widgets up to date first";

    session->Uninstall();
    const int before = syncs;
    RunUntilAWorkerQuits();
    EXPECT_EQ(syncs, before) << "an uninstalled session is asked nothing";
    session.reset();
    EXPECT_EQ(QApplication::instance(), nullptr) << "the session ended the application object it made";
}

TEST_F(QtSession, AnApplicationObjectMadeBeforeTheSessionOutlivesIt) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    auto app = std::make_unique<QApplication>(argc, argv);
    {
        qtui::Session session([] {});
        EXPECT_EQ(QApplication::instance(), app.get());
    }
    EXPECT_EQ(QApplication::instance(), app.get());
}

TEST_F(QtSession, PicturesComeInTheSizeAskedForWhateverTheNamesExtension) {
    qtui::Session session([] {});
    for (const int size : {16, 32, 48}) {
        const QImage plain = qtui::ResourceImage("printer", size);
        EXPECT_EQ(plain.size(), QSize(size, size));
        for (const char* named : {"printer.png", "printer.tif", "printer.tiff"}) {
            EXPECT_EQ(qtui::ResourceImage(named, size), plain) << named;
        }
        EXPECT_NE(qtui::ResourceImage("scanner", size), plain) << "each name its own picture";
        const QImage unknown = qtui::ResourceImage("no such picture", size);
        EXPECT_EQ(unknown.size(), QSize(size, size)) << "an unknown name still gives a picture";
        EXPECT_NE(unknown, plain);
    }
    const QIcon& icon = session.Icon("printer");
    EXPECT_EQ(&session.Icon("printer"), &icon) << "made once per name";
    EXPECT_FALSE(icon.isNull());
    EXPECT_EQ(icon.availableSizes().size(), 4);
}

}  // namespace
