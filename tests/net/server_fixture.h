// A fresh in-process server for each test, on a port the system picks, and
// stopped after it. The new world's draws start where a fresh process
// starts them, so its first mirbo and mobs are the same in every run.
#pragma once

#include "math/qb_rand.h"
#include "net/server_test_support.h"
#include "support/in_process_server.h"

#include <gtest/gtest.h>

#include <string>

class InProcessServerTest : public testing::Test {
  protected:
    ServerApp* app = nullptr;
    std::string port;

    void SetUp() override
    {
        rand15_set_state(1);
        app = in_process_server_start(TEST_WAIT_MS);
        ASSERT_NE(app, nullptr);
        port = in_process_server_port(app);
    }

    void TearDown() override
    {
        if (app)
            in_process_server_stop(app);
    }
};
