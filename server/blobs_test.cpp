#include "server/blobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/files.h"

namespace kiv::server {
namespace {

namespace fs = std::filesystem;

// Servers sharing a blob directory set up their temporary directories under blobs/tmp while
// others list the blobs as they start; a listing must neither fail on nor report what changes
// there.
TEST(BlobDirTest, ListingIgnoresTemporaryDirectoriesChangingMeanwhile) {
  testsupport::TempDir data;
  BlobDir blobs(data.path(), /*shared=*/true);
  ASSERT_TRUE(blobs.Init());
  auto w = blobs.Create();
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("x", 1));
  auto sha = (*w)->Finish();
  ASSERT_TRUE(sha);
  ASSERT_TRUE(blobs.Place(**w, *sha));

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    const fs::path tmp = fs::path(blobs.Root()) / "tmp";
    for (int i = 0; !stop; ++i) {
      const fs::path building = tmp / ("." + std::to_string(i));
      std::error_code ec;
      fs::create_directories(building / "sub", ec);
      fs::rename(building, tmp / std::to_string(i), ec);
      fs::remove_all(tmp / std::to_string(i), ec);
    }
  });
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    auto listed = blobs.List();
    EXPECT_TRUE(listed) << "listing " << i << ": " << listed.error().Message();
    if (listed) EXPECT_EQ(*listed, std::vector<std::string>{*sha});
  }
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace kiv::server
