// deployment.ini in the agent root: every built-in secret and host.
#include "config/deployment.h"
#include "fuzz_support.h"

using namespace tavo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& root = fuzz::scratch_dir();
  fuzz::write_file(root / config::kDeploymentFile, fuzz::as_text(data, size));
  (void)config::read_deployment_settings(root);
  return 0;
}
