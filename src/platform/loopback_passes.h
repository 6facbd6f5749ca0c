#pragma once

#include "platform/audio_server.h"

namespace tw {

// The capture passes of a loopback, run on its layer's loop thread with the layer's lock held:
// the pass handed over by `loopbackRunPasses`, run while it asks for another at once, forgotten
// once it says there will be none. A pass's own calls (a cork that drops the stream) never lead
// into another pass.
class LoopbackPasses {
 public:
  void set(LoopbackPass* pass) { pass_ = pass; }
  void run() {
    if (pass_ == nullptr || inPass_) return;
    inPass_ = true;
    for (;;) {
      LoopbackPass::Next next = pass_->loopbackPass();
      if (next == LoopbackPass::Next::kEnd) pass_ = nullptr;
      if (next != LoopbackPass::Next::kAgain || pass_ == nullptr) break;
    }
    inPass_ = false;
  }

 private:
  LoopbackPass* pass_ = nullptr;
  bool inPass_ = false;
};

}  // namespace tw
