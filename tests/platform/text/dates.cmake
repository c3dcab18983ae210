# Internet date-times in and the relative medium-date, short-time text out, under a fixed time zone and locale.
sonavex_add_test(platform_date_format_tests LABELS panels platform
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DateFormatTests.cpp
  LIBS platform_text
  ENV TZ=UTC LANG=en_US.UTF-8 LC_ALL=en_US.UTF-8)
