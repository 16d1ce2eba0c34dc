# The trainer's test needs XGBoost itself to compare against, and runs the
# trainer program; the inspection tool's test runs the tool.
if(TARGET tests_tools AND TARGET kav_trainer)
  target_link_libraries(tests_tools PRIVATE kav_trainer)
  add_dependencies(tests_tools model-trainer model-inspect)
  target_compile_definitions(tests_tools PRIVATE KAV_MODEL_TRAINER="$<TARGET_FILE:model-trainer>"
                             KAV_MODEL_INSPECT="$<TARGET_FILE:model-inspect>")
endif()
