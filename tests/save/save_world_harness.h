// The save tests' private working directory, which holds the save folder.
#pragma once

#include "support/save_world.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

// Runs each test in a fresh temporary working directory with an empty
// "save0", and lends it one scratch stack.
class SaveFolderTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char templ[] = "/tmp/qb_save_test_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        old_dir_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
        std::filesystem::create_directory("save0");
        scratch_stack_init(&scratch_);
    }
    void TearDown() override
    {
        scratch_stack_free(&scratch_);
        std::filesystem::current_path(old_dir_);
        std::filesystem::remove_all(dir_);
    }
    std::unique_ptr<SaveTestWorld> new_world()
    {
        return std::make_unique<SaveTestWorld>(&scratch_);
    }
    std::unique_ptr<SaveTestWorld> loaded_world()
    {
        std::unique_ptr<SaveTestWorld> w = new_world();
        w->load();
        return w;
    }

    std::string dir_;
    std::filesystem::path old_dir_;
    ScratchStack scratch_;
};
