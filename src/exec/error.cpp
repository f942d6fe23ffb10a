#include "exec/error.h"

#include <unwind.h>

namespace quellmark {
namespace {

struct ChainWalk {
  std::vector<std::uintptr_t>* addresses;
  int frames_to_skip;
};

_Unwind_Reason_Code RecordFrame(_Unwind_Context* context, void* walk_pointer) {
  auto* walk = static_cast<ChainWalk*>(walk_pointer);
  if (walk->frames_to_skip > 0) {
    --walk->frames_to_skip;
    return _URC_NO_REASON;
  }
  const std::uintptr_t address = _Unwind_GetIP(context);
  if (address == 0) return _URC_END_OF_STACK;
  walk->addresses->push_back(address);
  return walk->addresses->size() < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
}

// Skips its own frame and the constructor's, so the chain starts at the code
// that raised the failure.
[[gnu::noinline]] std::vector<std::uintptr_t> CaptureCallChain() {
  std::vector<std::uintptr_t> addresses;
  ChainWalk walk{&addresses, 2};
  _Unwind_Backtrace(RecordFrame, &walk);
  return addresses;
}

}  // namespace

[[gnu::noinline]] Exception::Exception(const std::string& message)
    : std::runtime_error(message), call_chain_(CaptureCallChain()) {}

}  // namespace quellmark
