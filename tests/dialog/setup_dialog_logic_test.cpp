/*
 * Checks the dialog logic without a terminal: settings are written into a SetupControls, the
 * controls are compared with what a user would see, and ReadControls turns them back into
 * settings. The table cases run this round trip through a FakeSettingsStore, so an odd stored
 * value is checked both as shown and as saved. The other tests call the functions directly with
 * states the table does not reach, such as no selection or two checked radio buttons.
 */
#include "settings/dialog/setup_dialog_logic.h"

#include <gtest/gtest.h>

#include "tests/dialog/fake_store.h"

namespace {

// Gives an index only when exactly one button is checked. None and both give -1, so an expected 0
// or 1 also proves that the other button is clear.
int32_t CheckedPosition(const bool (&group)[2]) {
  return group[0] && !group[1] ? 0 : group[1] && !group[0] ? 1 : -1;
}

// What a user sees after the dialog has opened, and what OK then saves.
struct OpenCase {
  const char* what;
  DriverSettings stored;
  std::string shownPort;  // "" when nothing is selected
  int32_t shownCheck;
  int32_t shownModel;
  int32_t shownProfile;
  bool profileEnabled;
  DriverSettings saved;
};

void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.what;
}

class OpenAndOk : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenAndOk, ShowsAndSavesWhatTheControlsHold) {
  const OpenCase& c = GetParam();
  FakeSettingsStore store(c.stored);
  // Limiting the port belongs to this step: a stored -3 is expected as COM1 here, while
  // WriteControls given portIndex -1 selects nothing.
  DriverSettings working = store.Load();
  SetupControls controls;
  WriteControls(working, controls);
  EnableProfileButtons(working, controls);

  // -1 means no selection and has no name, so PortName is asked only from index 0 up.
  const std::string port = controls.portSelection >= 0 ? PortName(controls.portSelection) : "";
  EXPECT_EQ(port, c.shownPort) << c.what << ": port list selection";
  EXPECT_EQ(controls.probeCheck, c.shownCheck) << c.what << ": probe check state";
  EXPECT_EQ(CheckedPosition(controls.modelChecked), c.shownModel) << c.what << ": model radio";
  EXPECT_EQ(CheckedPosition(controls.profileChecked), c.shownProfile)
      << c.what << ": profile radio";
  EXPECT_EQ(controls.profileButtonsEnabled, c.profileEnabled) << c.what << ": profile buttons";

  // Overwrites the working copy from the controls, so a stored probe value of 5, shown unchecked,
  // is saved as 0.
  ReadControls(controls, working);
  ASSERT_TRUE(store.Save(working));
  ASSERT_EQ(store.saved().size(), 1u);
  EXPECT_EQ(store.saved()[0], c.saved) << c.what << ": values written by OK";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(StoredValues, OpenAndOk, ::testing::Values(
    //       what                                       stored          port   check model profile enabled saved
    OpenCase{"all zero",                                {0, 0, 0, 0},   "COM1",  0, 0, 0, false, {0, 0, 0, 0}},
    OpenCase{"COM 40 is limited to COM32",              {40, 1, 0, 0},  "COM32", 1, 0, 0, true,  {31, 1, 0, 0}},
    OpenCase{"negative COM is COM1",                    {-3, 1, 0, 1},  "COM1",  1, 0, 1, true,  {0, 1, 0, 1}},
    OpenCase{"Model 7 is the RIV-A3",                   {2, 0, 7, 0},   "COM3",  0, 1, 0, false, {2, 0, 1, 0}},
    OpenCase{"Probe 5 shows unchecked and saves 0",     {4, 5, 0, 1},   "COM5",  0, 0, 1, false, {4, 0, 0, 1}},
    OpenCase{"Probe -1 shows unchecked",                {0, -1, 1, 0},  "COM1",  0, 1, 0, false, {0, 0, 1, 0}},
    OpenCase{"Probe 2 shows checked on a two-state box", {0, 2, 0, 1},  "COM1",  1, 0, 1, true,  {0, 1, 0, 1}},
    OpenCase{"without a probe the profile stays",       {9, 0, 1, 1},   "COM10", 0, 1, 1, false, {9, 0, 1, 1}}));
// clang-format on

struct ReadCase {
  const char* what;
  SetupControls controls;
  DriverSettings read;
};

TEST(ReadControls, NoSelectionAndLastCheckedRadio) {
  const ReadCase cases[] = {
      {"nothing selected or checked",
       {-1, 0, {false, false}, {false, false}, true},
       {-1, 0, -1, -1}},
      {"both checked: the last wins", {3, 1, {true, true}, {true, true}, true}, {3, 1, 1, 1}},
      {"first checked", {31, 2, {true, false}, {true, false}, false}, {31, 2, 0, 0}},
      {"second checked", {0, 0, {false, true}, {false, true}, false}, {0, 0, 1, 1}},
  };
  for (const ReadCase& c : cases) {
    // No case expects 77, so a field that ReadControls failed to set would show up as a mismatch.
    DriverSettings working{77, 77, 77, 77};
    ReadControls(c.controls, working);
    EXPECT_EQ(working, c.read) << c.what;
  }
}

TEST(WriteControls, UnmatchedValuesSelectNothing) {
  DriverSettings working{-1, 0, -1, 5};
  SetupControls controls;
  // Buttons are checked beforehand, so the test also fails if WriteControls sets matching buttons
  // without clearing the others.
  controls.modelChecked[0] = controls.profileChecked[1] = true;
  WriteControls(working, controls);
  EXPECT_EQ(controls.portSelection, -1) << "portIndex -1 selects no entry";
  EXPECT_EQ(CheckedPosition(controls.modelChecked), -1) << "model -1 checks no button";
  // CheckedPosition gives -1 for two checked buttons as well, so each button is looked at
  // directly.
  EXPECT_FALSE(controls.modelChecked[0] || controls.modelChecked[1]);
  EXPECT_FALSE(controls.profileChecked[0] || controls.profileChecked[1]) << "profile 5";
}

TEST(EnableProfileButtons, FollowTheProbeCheckBoxBothWays) {
  DriverSettings working{0, 0, 0, 1};
  SetupControls controls;
  WriteControls(working, controls);
  // WriteControls does not touch the enabled state, which is why EnableProfileButtons has to
  // follow it.
  EXPECT_TRUE(controls.profileButtonsEnabled) << "the template's state before the first show";
  EnableProfileButtons(working, controls);
  EXPECT_FALSE(controls.profileButtonsEnabled) << "disabled once shown with Probe 0";

  const int32_t clicks[] = {kChecked, kUnchecked, kChecked};
  for (int32_t state : clicks) {
    controls.probeCheck = state;
    // The click reaches EnableProfileButtons by way of the working settings, so the controls must
    // be read first.
    ReadControls(controls, working);
    EnableProfileButtons(working, controls);
    EXPECT_EQ(controls.profileButtonsEnabled, state == kChecked) << "check state " << state;
    EXPECT_TRUE(controls.profileChecked[1]) << "the selected profile is kept";
  }
}

TEST(PortName, ListRunsFromCom1ToCom32) {
  EXPECT_EQ(PortName(0), "COM1");
  EXPECT_EQ(PortName(9), "COM10");
  // An index is one less than the port number, so the last one, 31, names COM32.
  EXPECT_EQ(PortName(kPortCount - 1), "COM32");
  EXPECT_EQ(kPortCount, 32);
}

}  // namespace
