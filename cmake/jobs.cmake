# How many compile and link jobs Ninja runs at once: as many as the cores allow (Ninja's own
# default, two more than the cores), but no more than the memory left free when the tree is
# configured holds. scripts/run-example, scripts/test and .ci/run configure before every build,
# so each build is sized by the memory free when it starts; more jobs than fit would have the
# kernel's out-of-memory killer end a compiler half way ("Killed signal terminated program
# cc1plus"). VANTOREL_JOBS, when set, replaces the measure.
#
# A few targets' units take far more memory than the rest (peaks, resident memory, compile cache
# off): they compile in a pool of their own, each job counted at VANTOREL_HEAVY_JOB_MIB, and
# every other compile and every link at VANTOREL_JOB_MIB, a little over the peak of the largest
# unit outside those targets, so that a build with little memory free still runs the ordinary
# units side by side. Release tree (batches of 32): exec-graph-runner's first two batches 1.68
# and 1.37 GiB, every other unit up to 1.21 GiB (zenoh's), a link about 250 MiB. CI's debug tree
# (batches of 24 and 64, .ci/run sets its figures): exec-graph-runner's test batch
# 2.48 GiB, its library's first two 1.87 and 1.79, the others up to 2.02 (exec-graph-web's
# library); its ThreadSanitizer tree up to 1.29. (The release preset sets its figures with its batch size,
# so that a tree configured before keeps no smaller ones.)
set(vantorel_heavy_targets exec_graph_runner exec_graph_runner_tests)
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(vantorel_job_default 1500)
  set(vantorel_heavy_job_default 2000)
else()
  set(vantorel_job_default 2300)
  set(vantorel_heavy_job_default 2300)
endif()
set(VANTOREL_JOB_MIB ${vantorel_job_default} CACHE STRING "Memory one compile or link job may take (MiB)")
set(VANTOREL_HEAVY_JOB_MIB ${vantorel_heavy_job_default} CACHE STRING
    "Memory one compile of the heaviest targets may take (MiB)")
set(VANTOREL_JOBS "" CACHE STRING "Compile and link jobs at once (empty: from the cores and the free memory)")

# A number from a file of the kernel's, or "" when it cannot be read.
function(vantorel_read_number path out)
  set(value "")
  if(EXISTS "${path}")
    file(READ "${path}" text LIMIT 64)
    string(STRIP "${text}" text)
    if(text MATCHES "^[0-9]+$")
      set(value "${text}")
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The memory this process may still take, in MiB: the system's available memory, less where a
# memory cgroup (v2, or v1's memory controller) of this process or of one above it sets a lower
# limit. The page cache a cgroup holds counts as free, as the kernel reclaims it first.
function(vantorel_free_memory_mib out)
  set(free "")
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "([0-9]+) kB")
      math(EXPR free "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(free STREQUAL "")
    cmake_host_system_information(RESULT free QUERY AVAILABLE_PHYSICAL_MEMORY)
  endif()
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup entries)
    foreach(entry ${entries})
      set(dir "")
      if(entry MATCHES "^0::(.*)$" AND EXISTS /sys/fs/cgroup/cgroup.controllers)
        set(dir "/sys/fs/cgroup${CMAKE_MATCH_1}")
        set(limit_file memory.max)
        set(usage_file memory.current)
        set(cache_key "inactive_file")
      elseif(entry MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$")
        set(dir "/sys/fs/cgroup/memory${CMAKE_MATCH_3}")
        set(limit_file memory.limit_in_bytes)
        set(usage_file memory.usage_in_bytes)
        set(cache_key "total_inactive_file")
      endif()
      string(REGEX REPLACE "/+$" "" dir "${dir}")
      # this cgroup and those above it, up to the mount's root
      while(dir MATCHES "^/sys/fs/cgroup" AND IS_DIRECTORY "${dir}")
        vantorel_read_number("${dir}/${limit_file}" limit)
        vantorel_read_number("${dir}/${usage_file}" usage)
        # limits at or past 2^62 bytes mean none (v1 writes the largest page-aligned number)
        if(NOT limit STREQUAL "" AND NOT usage STREQUAL "" AND limit MATCHES "^[0-9]+$")
          string(LENGTH "${limit}" digits)
          if(digits LESS 19)
            set(cache 0)
            if(EXISTS "${dir}/memory.stat")
              file(STRINGS "${dir}/memory.stat" stat REGEX "^${cache_key} ")
              if(stat MATCHES " ([0-9]+)$")
                set(cache ${CMAKE_MATCH_1})
              endif()
            endif()
            math(EXPR headroom "(${limit} - ${usage} + ${cache}) / 1048576")
            if(headroom LESS free)
              set(free ${headroom})
            endif()
          endif()
        endif()
        if(dir MATCHES "^/sys/fs/cgroup(/memory)?$")
          break()
        endif()
        get_filename_component(dir "${dir}" DIRECTORY)
        string(REGEX REPLACE "/+$" "" dir "${dir}")
      endwhile()
    endforeach()
  endif()
  set(${out} ${free} PARENT_SCOPE)
endfunction()

# The cores this process may run on (a taskset or a cpuset limits them), as nproc counts them.
function(vantorel_usable_cores out)
  execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR NOT cores MATCHES "^[0-9]+$")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  set(${out} ${cores} PARENT_SCOPE)
endfunction()

vantorel_usable_cores(vantorel_cores)
vantorel_free_memory_mib(vantorel_free_mib)
math(EXPR vantorel_job_limit "${vantorel_cores} + 2")
# Clamps a number of jobs to 1 ... max.
function(vantorel_clamp_jobs var max)
  if(${var} GREATER ${max})
    set(${var} ${max} PARENT_SCOPE)
  elseif(${var} LESS 1)
    set(${var} 1 PARENT_SCOPE)
  endif()
endfunction()
# Two pools when the memory holds one heavy compile beside an ordinary one: the heavy units take
# up to half of the memory and of the jobs (at least one), the other jobs the rest; both pools
# full never take more than the free memory nor more jobs than the limit. Else one pool counted
# at the heavy figure.
math(EXPR vantorel_two_pools_mib "${VANTOREL_HEAVY_JOB_MIB} + ${VANTOREL_JOB_MIB}")
if(NOT VANTOREL_JOBS STREQUAL "")
  set(vantorel_jobs ${VANTOREL_JOBS})
  set(vantorel_heavy_jobs "")
elseif(vantorel_free_mib LESS vantorel_two_pools_mib)
  math(EXPR vantorel_jobs "${vantorel_free_mib} / ${VANTOREL_HEAVY_JOB_MIB}")
  vantorel_clamp_jobs(vantorel_jobs ${vantorel_job_limit})
  set(vantorel_heavy_jobs "")
else()
  math(EXPR vantorel_heavy_jobs "${vantorel_free_mib} / 2 / ${VANTOREL_HEAVY_JOB_MIB}")
  math(EXPR vantorel_half "${vantorel_job_limit} / 2")
  vantorel_clamp_jobs(vantorel_heavy_jobs ${vantorel_half})
  math(EXPR vantorel_jobs "(${vantorel_free_mib} - ${vantorel_heavy_jobs} * ${VANTOREL_HEAVY_JOB_MIB}) / ${VANTOREL_JOB_MIB}")
  math(EXPR vantorel_rest "${vantorel_job_limit} - ${vantorel_heavy_jobs}")
  vantorel_clamp_jobs(vantorel_jobs ${vantorel_rest})
endif()
if(vantorel_heavy_jobs STREQUAL "")
  set(vantorel_heavy_pool vantorel_build)
  set_property(GLOBAL PROPERTY JOB_POOLS vantorel_build=${vantorel_jobs})
else()
  set(vantorel_heavy_pool vantorel_heavy)
  set_property(GLOBAL PROPERTY JOB_POOLS vantorel_build=${vantorel_jobs} vantorel_heavy=${vantorel_heavy_jobs})
endif()
set(CMAKE_JOB_POOL_COMPILE vantorel_build)
set(CMAKE_JOB_POOL_LINK vantorel_build)
get_filename_component(vantorel_tree "${CMAKE_BINARY_DIR}" NAME)
if(vantorel_heavy_jobs STREQUAL "")
  message(NOTICE "Build jobs (${vantorel_tree}): ${vantorel_jobs} compiles or links at once "
                "(${vantorel_cores} cores, ${vantorel_free_mib} MiB of memory free, "
                "${VANTOREL_HEAVY_JOB_MIB} MiB a job)")
else()
  math(EXPR vantorel_all_jobs "${vantorel_jobs} + ${vantorel_heavy_jobs}")
  message(NOTICE "Build jobs (${vantorel_tree}): ${vantorel_all_jobs} compiles or links at once, "
                "${vantorel_heavy_jobs} of them of the heaviest units (${vantorel_cores} cores, "
                "${vantorel_free_mib} MiB of memory free, ${VANTOREL_JOB_MIB} MiB a job, "
                "${VANTOREL_HEAVY_JOB_MIB} the heaviest)")
endif()

# Called once every target exists: the heaviest targets compile in their pool.
function(vantorel_heavy_job_pool)
  foreach(target ${vantorel_heavy_targets})
    if(TARGET ${target})
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE ${vantorel_heavy_pool})
    endif()
  endforeach()
endfunction()
