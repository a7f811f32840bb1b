// The rollout plan at work, on its own: waves, outcomes learnt from requests and downloads, the
// halt, and the state a restarted server resumes from.
#include <gtest/gtest.h>

#include "protocol/rollout_guard.h"

namespace velmorin {
namespace {

constexpr int64_t kStart = 1797400000;
constexpr uint16_t kOld = 0x0202;
constexpr uint16_t kNew = 0x0203;

const std::vector<ServedImage> kServed{{"images/firmware.zup", 0x201, 0x1000, kNew}};

ImagePlan firmware_plan(std::vector<Wave> waves) {
  ImagePlan plan;
  plan.image.file_name = "firmware.zup";
  plan.waves = std::move(waves);
  return plan;
}

Wave named(std::vector<std::string> names) {
  Wave wave;
  wave.names = std::move(names);
  return wave;
}

Wave counted(int64_t boxes, bool percent = false) {
  Wave wave;
  wave.size = Amount{boxes, percent};
  return wave;
}

BoxIdentity box(const std::string& name) { return BoxIdentity{name, 0}; }
uint32_t address_of(int host) { return 0x0a000000u | static_cast<uint32_t>(host); }

// A box of `name` at 10.0.0.<host> asking with `version`, offered the image by the table.
bool ask(RolloutGuard& guard, const std::string& name, int host, uint16_t version, int64_t at) {
  return guard.admit(box(name), address_of(host), version, std::size_t{0}, at);
}

// A whole download of the image by 10.0.0.<host>.
void download(RolloutGuard& guard, int host, int64_t at) {
  guard.download_begun(0, address_of(host), at);
  guard.download_done(0, address_of(host), at + 5);
}

TEST(RolloutGuard, ACanaryTakesTheImageAndFlashFailuresHaltItForEveryone) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({named({"ATA001", "ATA002", "ATA003"})}));
  plan.images[0].halt_failed = Amount{2, false};
  RolloutGuard guard(plan, kServed, kStart);
  // Outside the canary: held back from the start.
  EXPECT_FALSE(ask(guard, "ATA100", 100, kOld, kStart));
  for (int host = 1; host <= 3; ++host) {
    EXPECT_TRUE(ask(guard, "ATA00" + std::to_string(host), host, kOld, kStart));
    download(guard, host, kStart + 10);
  }
  // Back on the old version: two flash failures halt the image.
  EXPECT_TRUE(ask(guard, "ATA001", 1, kOld, kStart + 60));
  EXPECT_TRUE(guard.take_decisions().empty());
  EXPECT_FALSE(ask(guard, "ATA002", 2, kOld, kStart + 61));
  const std::vector<PlanDecision> decisions = guard.take_decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].kind, PlanDecisionKind::halted_failed);
  EXPECT_EQ(decisions[0].image, "firmware.zup");
  EXPECT_EQ(decisions[0].count, 2);
  EXPECT_EQ(decisions[0].of, 3);
  EXPECT_TRUE(guard.is_halted(0));
  // The canary's last box too is held back now; a request for another image is no business
  // of the plan.
  EXPECT_FALSE(ask(guard, "ATA003", 3, kOld, kStart + 62));
  EXPECT_TRUE(guard.admit(box("ATA003"), address_of(3), kOld, std::nullopt, kStart + 63));
  EXPECT_TRUE(guard.standing().at(0).halted);
}

TEST(RolloutGuard, TheNextWaveOpensOnlyOnceItsConditionHolds) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({counted(2)}));
  plan.images[0].open_upgraded = Amount{100, true};
  plan.images[0].open_after_seconds = 600;
  RolloutGuard guard(plan, kServed, kStart);
  EXPECT_TRUE(ask(guard, "A", 1, kOld, kStart));
  EXPECT_TRUE(ask(guard, "B", 2, kOld, kStart));
  EXPECT_FALSE(ask(guard, "C", 3, kOld, kStart));  // the count wave is full
  download(guard, 1, kStart + 10);
  download(guard, 2, kStart + 10);
  // Back on the new version, which the table offers nothing newer than.
  guard.admit(box("A"), address_of(1), kNew, std::nullopt, kStart + 100);
  guard.admit(box("B"), address_of(2), kNew, std::nullopt, kStart + 100);
  // Both upgraded, but the wave has not been open for 600 s yet.
  guard.tick(kStart + 599);
  EXPECT_TRUE(guard.take_decisions().empty());
  EXPECT_FALSE(ask(guard, "C", 3, kOld, kStart + 599));
  guard.tick(kStart + 600);
  const std::vector<PlanDecision> decisions = guard.take_decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].kind, PlanDecisionKind::wave_opened);
  EXPECT_EQ(decisions[0].wave, 2);
  EXPECT_EQ(decisions[0].waves, 2);
  EXPECT_EQ(decisions[0].count, 2);
  EXPECT_EQ(decisions[0].of, 2);
  EXPECT_EQ(decisions[0].seconds, 600);
  EXPECT_TRUE(ask(guard, "C", 3, kOld, kStart + 601));
}

TEST(RolloutGuard, TheFirstBoxBackUpgradedIsNotAWaveUpgraded) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({counted(3)}));
  plan.images[0].open_upgraded = Amount{60, true};
  RolloutGuard guard(plan, kServed, kStart);
  ASSERT_TRUE(ask(guard, "A", 1, kOld, kStart));
  download(guard, 1, kStart);
  guard.admit(box("A"), address_of(1), kNew, std::nullopt, kStart + 60);
  // One of a wave of three, though the only one whose download ended.
  guard.tick(kStart + 61);
  EXPECT_TRUE(guard.take_decisions().empty());
  ASSERT_TRUE(ask(guard, "B", 2, kOld, kStart + 62));
  download(guard, 2, kStart + 62);
  guard.admit(box("B"), address_of(2), kNew, std::nullopt, kStart + 70);
  const std::vector<PlanDecision> decisions = guard.take_decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].count, 2);
  EXPECT_EQ(decisions[0].of, 3);
}

TEST(RolloutGuard, BoxesNotBackWithinTheTimeHaltTheImage) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({}));
  plan.images[0].halt_missing = Amount{50, true};
  plan.images[0].missing_within_seconds = 1200;
  RolloutGuard guard(plan, kServed, kStart);
  for (int host = 1; host <= 2; ++host) {
    ASSERT_TRUE(ask(guard, "box" + std::to_string(host), host, kOld, kStart));
    download(guard, host, kStart);
  }
  guard.admit(box("box1"), address_of(1), kNew, std::nullopt, kStart + 60);
  guard.tick(kStart + 1204);
  EXPECT_TRUE(guard.take_decisions().empty());
  guard.tick(kStart + 1205);
  const std::vector<PlanDecision> decisions = guard.take_decisions();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].kind, PlanDecisionKind::halted_missing);
  EXPECT_EQ(decisions[0].count, 1);
  EXPECT_EQ(decisions[0].of, 2);
  EXPECT_EQ(decisions[0].seconds, 1200);
  EXPECT_EQ(decisions[0].limit, (Amount{50, true}));
}

TEST(RolloutGuard, AShareIsDecidedByTheBoxsIdentityNotByWhenItAsks) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({counted(30, true)}));
  RolloutGuard forwards(plan, kServed, kStart);
  RolloutGuard backwards(plan, kServed, kStart);
  int admitted = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "ATA" + std::to_string(i);
    const bool first = ask(forwards, name, 1 + i % 200, kOld, kStart);
    const std::string reversed = "ATA" + std::to_string(999 - i);
    ask(backwards, reversed, 1 + (999 - i) % 200, kOld, kStart);
    admitted += first ? 1 : 0;
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string name = "ATA" + std::to_string(i);
    EXPECT_EQ(ask(forwards, name, 1, kOld, kStart + 1), ask(backwards, name, 1, kOld, kStart + 1));
  }
  EXPECT_GT(admitted, 240);
  EXPECT_LT(admitted, 360);
}

TEST(RolloutGuard, ANameThatLooksLikeAnAddressIsAnotherBox) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({counted(1)}));
  RolloutGuard guard(plan, kServed, kStart);
  EXPECT_TRUE(guard.admit(BoxIdentity{"", address_of(1)}, address_of(1), kOld, 0, kStart));
  EXPECT_FALSE(guard.admit(BoxIdentity{"@10.0.0.1", 0}, address_of(2), kOld, 0, kStart));
}

TEST(RolloutGuard, AStateRestoredKeepsHaltsWavesAndOutcomesAndOnlyResumeLiftsAHalt) {
  RolloutPlan plan;
  plan.images.push_back(firmware_plan({named({"ATA001", "ATA002"})}));
  plan.images[0].halt_failed = Amount{1, false};
  RolloutGuard guard(plan, kServed, kStart);
  ASSERT_TRUE(ask(guard, "ATA001", 1, kOld, kStart));
  ASSERT_TRUE(ask(guard, "ATA002", 2, kOld, kStart));
  EXPECT_FALSE(ask(guard, "ATA003", 3, kOld, kStart));
  download(guard, 1, kStart);
  ask(guard, "ATA001", 1, kOld, kStart + 60);
  ASSERT_TRUE(guard.is_halted(0));
  EXPECT_TRUE(guard.take_changed());
  const std::string state = guard.state_text();
  // A few dozen bytes a box.
  EXPECT_LT(state.size(), 100u * 3 + 100u) << state;

  RolloutGuard restarted(plan, kServed, kStart + 3600);
  restarted.restore(state);
  EXPECT_TRUE(restarted.is_halted(0));
  EXPECT_EQ(restarted.state_text(), state);
  // A resume from before the halt changes nothing; one written after it lifts the halt.
  RolloutPlan resumed = plan;
  resumed.images[0].resume_before = kStart + 30;
  restarted.replace_plan(resumed, kStart + 3700);
  EXPECT_TRUE(restarted.is_halted(0));
  resumed.images[0].resume_before = kStart + 3650;
  restarted.take_decisions();
  restarted.replace_plan(resumed, kStart + 3700);
  EXPECT_FALSE(restarted.is_halted(0));
  ASSERT_EQ(restarted.take_decisions().size(), 1u);
  // The box outside the canary is still outside it, and the failed box's outcome still counts.
  EXPECT_FALSE(ask(restarted, "ATA003", 3, kOld, kStart + 3701));
  EXPECT_TRUE(ask(restarted, "ATA002", 2, kOld, kStart + 3702));
  // A plan that no longer names the halted image does not reopen it, at a restart or a reload.
  RolloutPlan other;
  other.images.push_back(firmware_plan({}));
  other.images[0].image.file_name = "language.zup";
  RolloutGuard without(other, kServed, kStart + 3600);
  without.restore(state);
  EXPECT_TRUE(without.is_halted(0));
  EXPECT_FALSE(ask(without, "ATA004", 4, kOld, kStart + 3601));
  RolloutGuard reloaded(plan, kServed, kStart);
  reloaded.restore(state);
  reloaded.replace_plan(other, kStart + 3602);
  EXPECT_TRUE(reloaded.is_halted(0));
  // Lines it cannot read are passed over.
  RolloutGuard damaged(plan, kServed, kStart);
  damaged.restore(state + "box 9 0 0 0 0 0 ATA009\nimage x\nbox 0 0 7 0 0 0 ATA010\n");
  EXPECT_EQ(damaged.state_text(), state);
}

}  // namespace
}  // namespace velmorin
