# Run by ctest (not cmake) after each directory's discovered tests: the longest tests of the
# debug suite with their seconds, as their COST. ctest starts the tests of higher cost first;
# without costs (a fresh build directory, as in CI, has no cost data from an earlier run) it
# starts them in the order of the directories, and a long test started near the end stretches
# a run on two cores by most of its length. A COST also takes the place of the measured cost
# data. Names a directory does not have are ignored. Tests of some 9 s or more belong here
# (a run's own figures are in build/debug/Testing/Temporary/CTestCostData.txt).
# A unit program's shards (<program>/<i>) are added after this file runs (ctest includes it before
# the directory's own add_test lines), so cmake/tests.cmake reads their costs from this list as it
# adds them; here they are ignored like any name the directory does not have yet.
# Last, the tests that must run with no other test beside them.
set(vantorel_test_costs
  Mission.TheExampleFliesTheEmulatedDroneAndLandsAtHome 35
  Journeys.TwentyPeopleOnOtherMachinesSignInAtOnce 40
  Journeys.AnEditorWorksOnAndANewcomerSignsInWhileOneAddressFloods 25
  Journeys.ReloadAndASecondTabWithStoredGraphsAndARunningSession 16
  Journeys.SignInFromAnotherMachineWithThePasswordFromTheLog 14
  Journeys.AFirstVisitCreatesRunsAndStopsAGraph 13
  CliE2e.UsageErrorsGoToStandardErrorWithExitCode2 20
  VehicleCommands.TakeoffRepositionAndLandOverZenohFlyTheEmulatedDrone 17
  RunNodeE2e.ArgumentsFillThePinsOfCountOneThenTheVariadicPin 15
  Peers.MessagesGoThroughTheGraphAndBackFieldForField 15
  NodeVehicle.AVanishedVehicleLeavesDeadlinesAndALostConnection 14
  Peers.BadSamplesAreReportedAndTheNextOneStillArrives 13
  PublishE2e.HubErrorsAndAnExistingNode 13
  UpgradeE2e.RefusedReleasesLeaveTheExecutableAlone 12
  CliE2e.PrintWritesOneLineOrFailsForAnUnknownWord 12
  HubProject.AHubThatNeverAnswersFailsAfterTheTimeLimit 11
  PublishE2e.LinksThatAreNoHubProjectAndUnknownNodesSendNothing 11
  RemoteNodeServerRun.ItsNodeTypeRunsInTheGraphOverWsAndVerifiedWss 11
  Flight.EveryProcedureFromTakeOffToLanding 11
  WebRealtime.ProtocolEdgesFromARawPeer 10
  RunNodeE2e.AgentNodeTypesRunOnTheirOwn 10
  NodeVehicle.AnAnswerLaterThanFiveSecondsIsADeadline 10
  Peers.ACallWithoutAServerFailsAfterItsBoundedWait 10
  RunNodeE2e.InputsAreJsonOrText 10
  RunNodeE2e.FloatInputsKeepEveryDigit 10
  RunE2e.EndlessWorkPrintsAsItGoesAndEndsOnCtrlC 9
  WebRealtime.TokensThatAreForgedExpiredOrEmptyAreRefused 9
  NodeVehicle.AnAnswerLateButWithinTheLimitIsTaken 9
  UpgradeE2e.WhatFailsBeforeTheDownload 9
  # unit programs' shards (the debug suite on two cores)
  exec_graph_agent_tests/3 22
  exec_graph_runner_tests/3 22
  exec_graph_agent_tests/0 11
  exec_graph_toolbox_tests/3 9
)
# cmake/tests.cmake includes this file for the list alone
if(vantorel_test_costs_list_only)
  return()
endif()
while(vantorel_test_costs)
  list(POP_FRONT vantorel_test_costs name cost)
  set_tests_properties(${name} PROPERTIES COST ${cost})
endwhile()
# The mission flies the emulated vehicle in real time, and a vehicle command ends when the ground
# station's subscription falls more than 64 messages behind (as a real flight must): among a
# dozen sanitized tests on a busy machine it fell behind. It runs with no other test beside it.
set_tests_properties(Mission.TheExampleFliesTheEmulatedDroneAndLandsAtHome PROPERTIES RUN_SERIAL TRUE)
