/*
 * Checks how updateStateJSON turns an UpdateState into the page's update object: in each case
 * shown version, auto and pct are written, while the idle stage and an empty error leave their
 * keys out.
 */
#include <gtest/gtest.h>

#include "api/update_state.h"
#include "service/update.h"

namespace kelvane::api {
namespace {

using service::UpdateStage;
using service::UpdateState;

TEST(UpdateStateTest, DocumentShape) {
  struct Case {
    UpdateState state;
    const char* want;
  };
  // The idle case omits "stage" entirely.
  const Case cases[] = {
      {{"1.6.26", true, UpdateStage::idle, 0, ""}, R"({"version":"1.6.26","auto":true,"pct":0})"},
      {{"1.6.26", false, UpdateStage::download, 40, "x"},
       R"({"version":"1.6.26","auto":false,"stage":"download","pct":40,"error":"x"})"},
      {{"1.6.26", true, UpdateStage::restart, 100, ""},
       R"({"version":"1.6.26","auto":true,"stage":"restart","pct":100})"},
  };
  for (const auto& c : cases) EXPECT_EQ(updateStateJSON(c.state).dump(), c.want);
}

}  // namespace
}  // namespace kelvane::api
