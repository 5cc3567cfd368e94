#include "git/layer_content.h"

namespace velkor::git {

ContentPlan plan_git_content(const ContentRequest& request) {
  (void)request;
  return {};
}

}  // namespace velkor::git
