# cpack's post-build step (CPACK_POST_BUILD_SCRIPTS): debian/finish.sh on
# every package made.
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/debian/finish.sh ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "packaging/debian/finish.sh failed")
endif()
