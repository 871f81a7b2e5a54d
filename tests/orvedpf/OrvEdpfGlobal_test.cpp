#include "orvedpf/OrvEdpfGlobal.h"

#include <apr_pools.h>
#include <gtest/gtest.h>

namespace {

// Every test in this binary needs APR; initialise it once for the whole run.
class AprEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(OrvEdpf::GlobalInit()); }
  void TearDown() override { OrvEdpf::GlobalDeinit(); }
};

const ::testing::Environment *const kAprEnvironment = ::testing::AddGlobalTestEnvironment(new AprEnvironment);

// APR counts initialisations: a nested init/deinit pair must leave APR usable for the rest of the run.
TEST(OrvEdpfGlobal, NestedInitKeepsAprAlive) {
  ASSERT_TRUE(OrvEdpf::GlobalInit());
  EXPECT_TRUE(OrvEdpf::GlobalDeinit());
  apr_pool_t *pool = nullptr;
  ASSERT_EQ(apr_pool_create(&pool, nullptr), APR_SUCCESS);
  EXPECT_NE(apr_palloc(pool, 64), nullptr);
  apr_pool_destroy(pool);
}

}  // namespace
