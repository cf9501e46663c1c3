#pragma once
// A controller made and initialised but not started: the root hub's operations can be called on it one by
// one, with no hub driver reading its status-change pipe meanwhile.

#include "controller_fixture.h"
#include "iokit/usb_controller.h"
#include "kudsquillon/controller.h"

namespace driver_test {

class RootHubTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        hub_ = iokit::OSRef<qn_uds_lanvio_controller>(OSTypeAlloc(qn_uds_lanvio_controller));
        ASSERT_TRUE(hub_->init());
    }
    void TearDown() override {
        hub_.reset();
        ControllerTest::TearDown();
    }

    iokit::OSRef<qn_uds_lanvio_controller> hub_;
};

}  // namespace driver_test
