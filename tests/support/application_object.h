#pragma once

#include "vcl/application.h"

#include <gtest/gtest.h>

#include <QString>
#include <memory>

// The class library's application object for a GoogleTest program whose code under test shows
// messages through it: made before the first test and ended after the last. Register it from
// the test file:
//   const auto* const kApplication = ::testing::AddGlobalTestEnvironment(new ApplicationObject(title));
class ApplicationObject : public ::testing::Environment {
public:
    explicit ApplicationObject(QString title = {}) : FTitle(std::move(title)) {}

    void SetUp() override
    {
        FApplication = std::make_unique<TApplication>();
        FApplication->Title = FTitle;
    }
    void TearDown() override { FApplication.reset(); }

private:
    QString FTitle;
    std::unique_ptr<TApplication> FApplication;
};
