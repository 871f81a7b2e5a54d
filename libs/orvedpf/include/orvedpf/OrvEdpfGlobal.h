// Process-wide set-up of the libraries the framework stands on. Called once by the owner of the
// process-wide state (the plug-in's entry points), never from a worker.
#ifndef ORVEDPF_GLOBAL_H
#define ORVEDPF_GLOBAL_H

namespace OrvEdpf {

// apr_initialize(); false (after undoing it) when APR cannot start. APR counts the calls, so every
// successful GlobalInit() needs one GlobalDeinit().
bool GlobalInit();
bool GlobalDeinit();

// Loads OpenSSL's error strings, ciphers and digests. Whoever calls it links OpenSSL.
void InitSsl();
// OpenSSL cleans up after itself at exit; kept so set-up and tear-down read as pairs.
void CleanupSsl();

}  // namespace OrvEdpf

#endif  // ORVEDPF_GLOBAL_H
