# Bundles the page's script with esbuild:
#   cmake -DESBUILD=<esbuild> -DENTRY=<main.js> -DOUT=<app.js> -P bundle_script.cmake
# The modules become one classic script (an IIFE), which the desktop window and a browser load
# alike under a content policy that allows scripts from 'self' only. Module code is strict; the
# banner keeps the bundle strict as well. Nothing is minified: the shipped script stays readable.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${ESBUILD}")
  message(FATAL_ERROR "esbuild is missing (${ESBUILD}), so the page's script cannot be built. "
                      "Run scripts/install-deps (it installs the npm packages) and build again.")
endif()
execute_process(
  COMMAND "${ESBUILD}" "${ENTRY}" --bundle --format=iife --target=es2022 --log-level=warning
          "--banner:js=\"use strict\";" "--outfile=${OUT}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "esbuild could not bundle the page's script (its messages are above).")
endif()
