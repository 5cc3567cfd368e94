// The ZizuDI backend's transactions: a short run of actions, waits and checks under one lease,
// stopping before the next input as soon as a check fails or time runs out.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "desktop/desktop_texts.h"
#include "desktop/zizudi_backend.h"

namespace velkor::desktop {
namespace {

constexpr std::size_t kMaxSteps = 24;
constexpr std::uint64_t kMaxTimeoutMs = 30000;
constexpr std::chrono::milliseconds kAwaitRound{100};
// A predicate's crop: small enough to poll, the same key every time for one region.
constexpr std::uint32_t kPredicateBound = 640;

bool timeout_in_range(std::uint64_t ms) { return ms >= 1 && ms <= kMaxTimeoutMs; }

// Stopped by a step that failed or was refused: whatever earlier steps injected stays made, so the
// answer counts them and is no error to retry blindly.
TransactionResult stopped_by(std::uint64_t completed_steps, const DesktopError& error) {
  TransactionResult result;
  result.ok = false;
  result.output = error.message;
  result.completed_step_count = completed_steps;
  result.error = error.payload();
  return result;
}

}  // namespace

std::optional<DesktopError> ZizuDiBackend::validate_transaction_shape(const DesktopTransaction& transaction) {
  if (transaction.steps.empty()) return invalid_request(std::string(texts::kTransactionNoSteps));
  if (transaction.steps.size() > kMaxSteps) {
    return invalid_request(std::string(texts::kTransactionTooManyStepsPrefix) + std::to_string(kMaxSteps) +
                           std::string(texts::kTransactionTooManyStepsSuffix));
  }
  if (!timeout_in_range(transaction.timeout_ms)) {
    return invalid_request(std::string(texts::kTransactionTimeoutPrefix) + std::to_string(kMaxTimeoutMs) + ".");
  }
  for (const auto& step : transaction.steps) {
    const auto* wait = std::get_if<DesktopTransactionStep::Await>(&step.variant);
    if (wait != nullptr && !timeout_in_range(wait->timeout_ms)) {
      return invalid_request(std::string(texts::kAwaitTimeoutPrefix) + std::to_string(kMaxTimeoutMs) + ".");
    }
  }
  return std::nullopt;
}

TransactionResult ZizuDiBackend::transaction_conflict(std::uint64_t completed_steps, std::string reason,
                                                      DesktopClock clock) {
  TransactionResult result;
  result.ok = false;
  result.output = std::string(texts::kTransactionStopped);
  result.completed_step_count = completed_steps;
  result.clock = clock;
  DesktopStateDelta delta;
  delta.clock = clock;
  result.delta = std::move(delta);
  result.conflict_reason = std::move(reason);
  return result;
}

bool ZizuDiBackend::evaluate_visual_predicate(const DesktopPredicate& predicate) {
  const auto* visual = std::get_if<DesktopPredicate::VisualChanged>(&predicate.variant);
  if (visual == nullptr) return false;
  CropRequest request;
  request.monitor_id = visual->monitor_id;
  request.rect = visual->rect;
  request.format = "png";
  request.max_width = kPredicateBound;
  request.max_height = kPredicateBound;
  // Only the recorded frame matters, so the picture is not encoded.
  auto captured = capture_frame(request);
  if (!captured.ok()) return false;
  const Frame& frame = captured.value();
  // Like with like: a region seen by then has changed only if its own picture changed since.
  if (frame.history.first_seen <= visual->after_frame_id) return frame.history.last_changed > visual->after_frame_id;
  return frame.clock.frame_id > visual->after_frame_id;
}

DesktopResult<TransactionResult> ZizuDiBackend::transaction(DesktopTransaction transaction) {
  if (auto invalid = validate_transaction_shape(transaction)) return std::move(*invalid);
  const DesktopLeaseGuard lease = arbiter_.acquire(transaction.owner_worker_id);
  // The clock starts with the lease: time spent waiting for it does not count.
  const auto started = platform_->now();
  const auto limit = std::chrono::milliseconds(transaction.timeout_ms);
  const std::string not_satisfied(texts::kPredicateNotSatisfied);
  std::uint64_t completed = 0;
  for (const auto& step : transaction.steps) {
    // Checked only between steps: a step under way is never cut short.
    if (platform_->now() - started > limit) {
      return transaction_conflict(completed, std::string(texts::kTransactionTimedOut), current_clock());
    }
    if (const auto* action = std::get_if<DesktopTransactionStep::Action>(&step.variant)) {
      // Before every action: an earlier step may have brought a refused application forward.
      if (auto refused = authorize(action->action)) return stopped_by(completed, *refused);
      auto output = execute_physical(action->action);
      if (!output.ok()) return stopped_by(completed, output.error());
    } else if (const auto* wait = std::get_if<DesktopTransactionStep::Await>(&step.variant)) {
      const auto deadline = platform_->now() + std::min(limit, std::chrono::milliseconds(wait->timeout_ms));
      for (;;) {
        if (platform_->now() > deadline) return transaction_conflict(completed, not_satisfied, current_clock());
        if (evaluate_visual_predicate(wait->predicate)) break;
        platform_->sleep_for(kAwaitRound);
      }
    } else {
      const auto& verify = std::get<DesktopTransactionStep::Verify>(step.variant);
      if (!evaluate_visual_predicate(verify.predicate)) {
        return transaction_conflict(completed, not_satisfied, current_clock());
      }
    }
    ++completed;
  }
  auto observed = observe_visual(transaction.observed_clock);
  TransactionResult result;
  result.ok = true;
  result.output = std::string(texts::kTransactionCompleted);
  result.completed_step_count = completed;
  if (!observed.ok()) {
    // Every step is done; only the look afterwards failed.
    result.error = observed.error().payload();
    return result;
  }
  result.clock = observed.value().clock;
  result.delta = std::move(observed.value().delta);
  return result;
}

}  // namespace velkor::desktop
