# Patterns (core/pattern) are compiled by PCRE2.
dovize_pkg(pcre2 libpcre2-8)
list(APPEND DOVIZE_CORE_PRIVATE_DEPS pkg::pcre2)
