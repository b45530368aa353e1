# What the suite's long and busy tests cost, for ctest's scheduling
# (pdu_add_test reads it):  name  seconds  processors
#
# seconds: the test's usual length (on CI's 8-core machine, the median of
#   five busy 8-core runs, or a 2-core run; these tests wait on timers, so
#   load hardly changes it).
#   Every test of 30 s or more is here: started late, one long test alone
#   makes the end of a 2-core run.
#   It becomes the test's COST, so the longest start first even in a fresh
#   build (ctest's own measurements order the others after a first run), and
#   the test's TIMEOUT is at least four times it.
# processors: 2 for a test that keeps a third of a core or more busy (console
#   sessions, sign-ins, the migration tool); ctest counts the others as 1,
#   and runs four per core (Makefile: TEST_JOBS).
#
# Measure again after a long test got shorter or a new one runs long:
# ctest's Testing/Temporary/CTestCostData.txt holds the last lengths.
set(PDU_TEST_COSTS
  accounts_owner_imports_e2e          427 1
  accounts_table_e2e                  283 1
  accounts_faults_e2e                 255 1
  monitoring_lost_sources_e2e         203 1
  monitoring_lost_devices_e2e         176 1
  clid_roundtrip_e2e                  170 2
  usbcamd_rtsp_e2e                    165 1
  webd_flood_e2e                      160 2
  webd_archives_system_e2e            146 1
  clid_writers_e2e                    117 2
  relayd_e2e_test                     113 1
  extdevd_climate_e2e_test            106 1
  relayd_lost_meter_e2e               105 1
  snmp_daemon_e2e                     105 1
  supervisor_restart_announce_e2e     102 1
  attack_local_account_heartbeat_e2e  100 1
  modbusd_switchorder_e2e             100 1
  attack_report_lock_e2e               97 1
  usbcamd_service_e2e                  95 1
  make_run_test                        94 1
  factory_faults_common_e2e            93 1
  attack_local_account_e2e             90 1
  relayd_outlet_names_e2e              90 1
  webd_edge_e2e                        90 1
  factory_faults_m3_e2e                88 1
  usbcamd_fresh_e2e                    81 1
  relayd_ats_e2e_test                  80 1
  webd_roundtrip_e2e                   75 1
  usbcamd_h264_e2e                     75 1
  monitoring_e2e_test                  71 1
  attack_console_ssh_e2e               70 2
  webd_keepalive_e2e                   70 1
  factory_stages_e2e                   69 1
  relayd_lost_outlet_e2e               68 1
  webd_camera_e2e                      67 1
  maild_e2e                            63 1
  scriptd_e2e                          62 1
  relayd_update_test                   60 1
  webd_switchsave_e2e                  58 1
  clid_inputs_e2e                      57 2
  usbcamd_rtsp_peers_e2e               54 1
  webd_devices_e2e                     54 1
  attack_usbcamd_e2e                   52 1
  extdevd_core_e2e_test                52 1
  sandbox_host_test                    52 1
  usbcamd_stalls_e2e                   52 1
  webd_attack_e2e                      50 1
  webd_routes_fuzz_e2e                 50 1
  webd_acs_acsd_e2e                    47 1
  relayd_transparent_test              46 1
  usbcamd_stream_e2e                   46 1
  clid_factorytest_bench_e2e           45 1
  settings_migrate_steps_e2e           42 1
  sandbox_run_ready_test               41 1
  webd_archives_e2e                    41 1
  webd_monitoring_e2e                  40 1
  acsd_extdevd_e2e_test                39 1
  webd_fwupdate_e2e                    39 1
  extdevd_access_e2e_test              38 1
  extdevd_onewire_e2e_test             37 1
  relayd_cascade_config_test           36 1
  supervisor_e2e_test                  35 1
  webd_signin_e2e                      35 1
  acsd_e2e                             33 1
  snmp_agent_e2e                       33 1
  clid_factorytest_e2e                 32 1
  webd_device_peers_e2e                32 1
  clid_protocols_e2e                   30 2
  webd_mainroad_e2e                    28 1
  webd_fwupdate_units_e2e              27 1
  clid_settings_e2e                    26 2
  settings_migrate_make_run_test       25 2
  webd_consumers_e2e                   25 1
  extdevd_ats_e2e_test                 24 1
  clid_outlets_e2e                     23 1
  webd_scripts_e2e                     22 1
  factory_stage2_e2e                   21 1
  extdevd_flood_e2e_test               20 1
  inputd_logic_test                    20 1
  clid_clock_network_e2e               19 2
  clid_device_templates_e2e            17 2
  clid_diag_e2e                        12 2
  webd_inputs_fronts_e2e                9 2
  webd_pages_e2e                        9 2
  webd_profiles_fronts_e2e              9 2
  settings_migrate_interruption_e2e     8 2
  clid_access_e2e                       7 2
  clid_acs_e2e                          7 2
  clid_devices_e2e                      6 2
)
