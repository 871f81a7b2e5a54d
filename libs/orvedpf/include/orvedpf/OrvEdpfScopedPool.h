#ifndef ORVEDPF_SCOPED_POOL_H
#define ORVEDPF_SCOPED_POOL_H

#include <apr_pools.h>

namespace OrvEdpf {

/**
 * An APR pool for one operation, destroyed with the scope, so work repeated over a long engine life
 * grows no longer-lived pool. get() is NULL when the pool could not be made; callers check it.
 */
class ScopedPool {
 public:
  ScopedPool() {
    if (apr_pool_create(&pool_, nullptr) != APR_SUCCESS) pool_ = nullptr;
  }
  ~ScopedPool() {
    if (pool_) apr_pool_destroy(pool_);
  }
  ScopedPool(const ScopedPool &) = delete;
  ScopedPool &operator=(const ScopedPool &) = delete;
  apr_pool_t *get() const { return pool_; }

 private:
  apr_pool_t *pool_ = nullptr;
};

}  // namespace OrvEdpf

#endif  // ORVEDPF_SCOPED_POOL_H
