# The simulated swarm (virtual clock, simulated network, in-process tracker),
# shared by the swarm tests and the swarm benchmark; whichever folder comes
# first defines it.
if(NOT TARGET swarm_sim AND TARGET swarm AND TARGET varno_tracker_core)
  set(swarm_sim_dir "${CMAKE_CURRENT_LIST_DIR}")
  file(GLOB swarm_sim_srcs CONFIGURE_DEPENDS "${swarm_sim_dir}/*.cpp")
  list(FILTER swarm_sim_srcs EXCLUDE REGEX "_test\\.cpp$")
  add_library(swarm_sim STATIC ${swarm_sim_srcs})
  target_include_directories(swarm_sim PUBLIC "${swarm_sim_dir}/../..")
  target_compile_options(swarm_sim PRIVATE ${VARNO_WARNINGS})
  target_link_libraries(swarm_sim PUBLIC swarm varno_tracker_core)
endif()
