# Included by CTest after the shell tests are discovered.
#
# PlayerRecoveryPage freezes two browsers while a 4 Mbit/s stream goes on and
# then lets them catch up on what piled up: a burst of decoding and copying
# that would skew the clocks of the tests that measure a player in real time.
# It never runs beside them.
set_tests_properties(
  "PlayerRecoveryPage.PlayersWhoseQueuedMediaWasDroppedAskAgainAndPlayOn"
  PROPERTIES RESOURCE_LOCK "live_edge_page;watch_programs")
set_tests_properties("LiveEdgePage.ThePagesPlayerKeepsNearTheEndOfItsBuffer"
                     PROPERTIES RESOURCE_LOCK "live_edge_page")
set_tests_properties("WatchProgramsTest.PublisherToThreeViewersThroughTheSwarm"
                     PROPERTIES RESOURCE_LOCK "watch_programs")
