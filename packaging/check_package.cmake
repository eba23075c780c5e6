# cmake -P: builds the package of the build tree BUILD_DIR with CPACK -G
# GENERATOR (DEB or ZIP) into SCRATCH and checks that it holds exactly the
# files an installation should, that its programs are stripped and
# hardened (scripts/check_linux_binary.sh, scripts/check_windows_binary.sh;
# OBJDUMP and READELF name the build's tools), and, for the .deb, its
# control fields and the polkit action. SOURCE_DIR gives the docs expected;
# VERSION the project's version. SCRATCH is emptied first and removed when
# every check passes. A .deb packed again with a signature of its client
# (a test chain's, docs/examples/make-test-chain.sh) ships it as
# kestrel-client.sig, over the very bytes it packs. The docs: the user's README (not the developers'),
# the licence (Debian's copyright file, or LICENSE in the .zip), the
# changelog of this version, and every guide a man page names in the folder
# it names. lintian, when installed, must find no error in the .deb.

cmake_minimum_required(VERSION 3.20)

# A failed check is reported and the run goes on; cmake -P then exits
# with 1.
macro(fail message)
  message(SEND_ERROR "${message}")
  set(failed TRUE)
endmacro()

# The docs every package carries, in its docs folder.
set(docs README.md protocol.md security.md signing.md examples/make-test-chain.sh)

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
# No client signature given: the package has no kestrel-client.sig.
execute_process(
  COMMAND ${CPACK} -G ${GENERATOR} -B ${SCRATCH} --config ${BUILD_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${BUILD_DIR}
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack -G ${GENERATOR} failed (${result}):\n${out}")
endif()
file(GLOB packages ${SCRATCH}/*.deb ${SCRATCH}/*.zip)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${SCRATCH}, found: ${packages}")
endif()
set(package ${packages})

# The file unpacked from the package is the one of the source tree.
function(compare_files unpacked source what)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${unpacked} ${source}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail("${what}: not the same as ${source}")
  endif()
  set(failed ${failed} PARENT_SCOPE)
endfunction()

# The installed README is the one for users, not the developers' README
# at the root of the tree, and tells how to run the helper and where its
# log is.
function(check_user_readme readme)
  compare_files(${readme} ${SOURCE_DIR}/docs/README.md "the installed README.md")
  file(READ ${readme} text)
  foreach(needed "kestrel-client --elevate" "kestrel-client log" "Marl_Native.log" "signing.md")
    string(FIND "${text}" "${needed}" at)
    if(at EQUAL -1)
      fail("the installed README.md does not mention '${needed}'")
    endif()
  endforeach()
  foreach(developers "cmake --preset" "ctest" "scripts/")
    string(FIND "${text}" "${developers}" at)
    if(NOT at EQUAL -1)
      fail("the installed README.md is for developers: it mentions '${developers}'")
    endif()
  endforeach()
  set(failed ${failed} PARENT_SCOPE)
endfunction()

# Compares the files found (a list of "path|mode") with the ones expected.
function(compare_entries found expected)
  list(SORT found)
  list(SORT expected)
  foreach(entry ${expected})
    if(NOT entry IN_LIST found)
      fail("missing, or with other permissions: ${entry}")
    endif()
  endforeach()
  foreach(entry ${found})
    if(NOT entry IN_LIST expected)
      fail("not expected in the package: ${entry}")
    endif()
  endforeach()
  set(failed ${failed} PARENT_SCOPE)
endfunction()

if(GENERATOR STREQUAL "ZIP")
  set(expected KestrelHelper.exe kestrel-client.exe LICENSE)
  foreach(doc ${docs})
    list(APPEND expected docs/${doc})
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${package} OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot list ${package}")
  endif()
  string(REGEX MATCHALL "[^\n]+" entries "${listing}")
  list(FILTER entries EXCLUDE REGEX "/$")
  compare_entries("${entries}" "${expected}")

  # The programs as unpacked: no debug sections, and the shape and
  # hardening every build of them is checked for.
  file(MAKE_DIRECTORY ${SCRATCH}/root)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package} WORKING_DIRECTORY ${SCRATCH}/root
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${package}")
  endif()
  foreach(pair "helper;KestrelHelper.exe" "client;kestrel-client.exe")
    list(GET pair 0 kind)
    list(GET pair 1 program)
    execute_process(COMMAND ${OBJDUMP} -h ${SCRATCH}/root/${program} OUTPUT_VARIABLE sections
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      fail("${program}: ${OBJDUMP} -h failed")
    elseif(sections MATCHES "[ \t](\\.debug_[A-Za-z_.]*)")
      fail("${program}: not stripped, holds ${CMAKE_MATCH_1}")
    endif()
    execute_process(COMMAND bash ${SOURCE_DIR}/scripts/check_windows_binary.sh ${kind}
                            ${SCRATCH}/root/${program}
                    OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      fail("${program}: ${out}")
    endif()
  endforeach()
  compare_files(${SCRATCH}/root/LICENSE ${SOURCE_DIR}/LICENSE "LICENSE")
  check_user_readme(${SCRATCH}/root/docs/README.md)
else()
  # path                                                             mode
  set(expected
      "usr/libexec/kestrel/kestrel-helper|-rwxr-xr-x"
      "usr/bin/kestrel-client|-rwxr-xr-x"
      "usr/share/man/man1/kestrel-client.1.gz|-rw-r--r--"
      "usr/share/man/man8/kestrel-helper.8.gz|-rw-r--r--"
      "usr/share/polkit-1/actions/com.norvale.kestrel.helper.policy|-rw-r--r--")
  foreach(doc ${docs} copyright changelog.gz)
    list(APPEND expected "usr/share/doc/kestrel-helper/${doc}|-rw-r--r--")
  endforeach()

  # dpkg-deb -c: "MODE OWNER SIZE DATE TIME ./PATH", folders end with "/".
  execute_process(COMMAND dpkg-deb -c ${package} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -c ${package} failed")
  endif()
  string(REGEX MATCHALL "[^\n]+" lines "${listing}")
  set(entries)
  foreach(line ${lines})
    if(NOT line MATCHES "^([-a-z][-rwxsStT]+) +([^ ]+) +[0-9]+ +[-0-9]+ +[0-9:]+ +\\./(.*)$")
      fail("unreadable line of dpkg-deb -c: ${line}")
      continue()
    endif()
    set(mode ${CMAKE_MATCH_1})
    set(owner ${CMAKE_MATCH_2})
    set(path ${CMAKE_MATCH_3})
    if(NOT owner STREQUAL "root/root")
      fail("${path} belongs to ${owner}, not root/root")
    endif()
    if(path MATCHES "/$" OR path STREQUAL "")
      if(NOT mode STREQUAL "drwxr-xr-x")
        fail("folder ${path} has mode ${mode}")
      endif()
    else()
      list(APPEND entries "${path}|${mode}")
    endif()
  endforeach()
  compare_entries("${entries}" "${expected}")

  # Control fields: field, then after the first "|" a regular expression its
  # value must match.
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(fields
      "Package|^kestrel-helper$"
      "Version|^${VERSION}$"
      "Architecture|^${arch}$"
      "Maintainer|^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$"
      "Section|^admin$"
      "Description|^privileged helper [^\n]+\n An installer starts [^\n]+\n "
      # The libraries the programs link, found by dpkg-shlibdeps, and pkexec.
      "Depends|(^|, )libc6( |,|$)"
      "Depends|(^|, )libssl3(t64)?( |,|$)"
      "Depends|(^|, )libxml2(-[0-9]+)?( |,|$)"
      "Depends|(^|, )pkexec( |,|$)")
  foreach(check ${fields})
    string(REGEX MATCH "^([^|]+)\\|(.*)$" check "${check}")
    set(field ${CMAKE_MATCH_1})
    set(pattern ${CMAKE_MATCH_2})
    execute_process(COMMAND dpkg-deb -f ${package} ${field} OUTPUT_VARIABLE value
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT value MATCHES "${pattern}")
      fail("control field ${field}: '${value}' does not match '${pattern}'")
    endif()
  endforeach()

  # The unpacked package: programs stripped, the polkit action whole and
  # pointing at the helper the package installs.
  execute_process(COMMAND dpkg-deb -x ${package} ${SCRATCH}/root RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -x ${package} failed")
  endif()
  foreach(program usr/libexec/kestrel/kestrel-helper usr/bin/kestrel-client)
    execute_process(COMMAND file -b ${SCRATCH}/root/${program} OUTPUT_VARIABLE kind)
    if(NOT kind MATCHES "^ELF" OR kind MATCHES "not stripped")
      fail("${program}: not a stripped ELF program: ${kind}")
    endif()
  endforeach()
  # Built as a program run as root should be: PIE, full RELRO, canaries,
  # glibc's checked functions.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env READELF=${READELF} bash
                          ${SOURCE_DIR}/scripts/check_linux_binary.sh
                          ${SCRATCH}/root/usr/libexec/kestrel/kestrel-helper
                          ${SCRATCH}/root/usr/bin/kestrel-client
                  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail("${out}")
  endif()
  set(action "/policyconfig/action[@id='com.norvale.kestrel.helper']")
  # XPath expression, then after the "|" the value it must give.
  set(policy_checks
      "count(${action})|1"
      "string(${action}/annotate[@key='org.freedesktop.policykit.exec.path'])|/usr/libexec/kestrel/kestrel-helper"
      "string(${action}/message)|Authentication is required to run the Kestrel Helper"
      "string(${action}/defaults/allow_any)|auth_admin"
      "string(${action}/defaults/allow_inactive)|auth_admin"
      "string(${action}/defaults/allow_active)|auth_admin")
  set(policy ${SCRATCH}/root/usr/share/polkit-1/actions/com.norvale.kestrel.helper.policy)
  foreach(check ${policy_checks})
    string(REGEX MATCH "^([^|]+)\\|(.*)$" check "${check}")
    set(xpath ${CMAKE_MATCH_1})
    set(want ${CMAKE_MATCH_2})
    execute_process(COMMAND xmllint --noout --nonet --xpath "${xpath}" ${policy}
                    OUTPUT_VARIABLE value ERROR_VARIABLE error RESULT_VARIABLE result
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT result EQUAL 0 OR NOT value STREQUAL want)
      fail("polkit action: ${xpath} gives '${value}' (${error}), expected '${want}'")
    endif()
  endforeach()

  set(docdir ${SCRATCH}/root/usr/share/doc/kestrel-helper)
  check_user_readme(${docdir}/README.md)

  # copyright in Debian's machine-readable format, the Apache licence by the
  # system's copy of its text.
  file(READ ${docdir}/copyright copyright)
  set(copyright_checks
      "^Format: https://www\\.debian\\.org/doc/packaging-manuals/copyright-format/1\\.0/\n"
      "\nUpstream-Name: kestrel-helper\n"
      "\n\nFiles: \\*\nCopyright: [0-9]+[^\n]*\nLicense: Apache-2\\.0\n"
      "\n\nLicense: Apache-2\\.0\n"
      "\"/usr/share/common-licenses/Apache-2\\.0\"")
  foreach(pattern ${copyright_checks})
    if(NOT copyright MATCHES "${pattern}")
      fail("copyright: does not match '${pattern}'")
    endif()
  endforeach()

  # changelog.gz as gzip -9n makes it (no file name, no time stamp, best
  # compression: bytes 3..9 are 00 00000000 02), its latest entry this
  # version.
  file(READ ${docdir}/changelog.gz header LIMIT 10 HEX)
  if(NOT header MATCHES "^1f8b0800000000000203$")
    fail("changelog.gz: not made with gzip -9n (header ${header})")
  endif()
  execute_process(COMMAND gzip -dc ${docdir}/changelog.gz OUTPUT_VARIABLE changelog
                  RESULT_VARIABLE result)
  string(REPLACE "." "\\." version_pattern "${VERSION}")
  if(NOT result EQUAL 0 OR NOT changelog MATCHES "^kestrel-helper \\(${version_pattern}\\) ")
    string(REGEX MATCH "^[^\n]*" first "${changelog}")
    fail("changelog.gz: the latest entry is '${first}', not version ${VERSION}")
  endif()

  # Every guide a man page names, in the folder it names.
  foreach(page man1/kestrel-client.1.gz man8/kestrel-helper.8.gz)
    execute_process(COMMAND gzip -dc ${SCRATCH}/root/usr/share/man/${page} OUTPUT_VARIABLE troff)
    # Plain text: no font changes, a hyphen for "\-".
    string(REGEX REPLACE "\\\\f[BIRP]" "" troff "${troff}")
    string(REPLACE "\\-" "-" troff "${troff}")
    string(REGEX MATCHALL "[a-z]+\\.md" named "${troff}")
    if(NOT named)
      fail("${page} names no guide")
    endif()
    if(NOT troff MATCHES "/usr/share/doc/kestrel-helper")
      fail("${page} does not name the docs folder /usr/share/doc/kestrel-helper")
    endif()
    foreach(guide ${named})
      if(NOT EXISTS ${docdir}/${guide})
        fail("${page} names ${guide}, which is not in /usr/share/doc/kestrel-helper")
      endif()
    endforeach()
  endforeach()

  # The publisher's way (docs/signing.md): sign the client as packed, pack
  # again with the signature. The .sig is then shipped beside the client,
  # which is the same file as the one signed.
  set(signed ${SCRATCH}/signed)
  execute_process(COMMAND bash ${SOURCE_DIR}/docs/examples/make-test-chain.sh new ${signed}/chain
                  COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  file(COPY ${SCRATCH}/root/usr/bin/kestrel-client DESTINATION ${signed})
  execute_process(COMMAND bash ${SOURCE_DIR}/docs/examples/make-test-chain.sh sign ${signed}/chain
                          ${signed}/kestrel-client COMMAND_ERROR_IS_FATAL ANY OUTPUT_QUIET)
  execute_process(
    COMMAND ${CPACK} -G DEB -B ${signed}/package --config ${BUILD_DIR}/CPackConfig.cmake -D
            CPACK_KESTREL_CLIENT_SIGNATURE=${signed}/kestrel-client.sig
    WORKING_DIRECTORY ${BUILD_DIR} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
  file(GLOB signed_package ${signed}/package/*.deb)
  if(NOT result EQUAL 0 OR NOT signed_package)
    fail("cpack with the client's signature failed (${result}):\n${out}")
  else()
    execute_process(COMMAND dpkg-deb -c ${signed_package} OUTPUT_VARIABLE listing)
    if(NOT listing MATCHES "\n-rw-r--r-- root/root +[0-9]+ [^\n]* \\./usr/bin/kestrel-client\\.sig\n")
      fail("packed with a signature, the .deb has no 0644 usr/bin/kestrel-client.sig:\n${listing}")
    endif()
    execute_process(COMMAND dpkg-deb -x ${signed_package} ${signed}/root COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${signed}/root/usr/bin/kestrel-client
                            ${signed}/kestrel-client RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      fail("packed again, the client is not the file that was signed")
    endif()
    execute_process(
      COMMAND openssl cms -verify -binary -inform DER -in ${signed}/root/usr/bin/kestrel-client.sig
              -content ${signed}/root/usr/bin/kestrel-client -CAfile ${signed}/chain/root.pem
              -purpose any -out ${signed}/verified
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      fail("the shipped kestrel-client.sig does not verify the shipped client:\n${out}")
    endif()
  endif()

  # lintian is what Debian holds a package to; CI installs it
  # (scripts/setup.sh). Warnings are listed, errors fail; both packages.
  find_program(LINTIAN lintian)
  if(LINTIAN)
    # lintian leaves folders in its temporary folder: in SCRATCH, they go
    # with it.
    file(MAKE_DIRECTORY ${SCRATCH}/lintian-tmp)
    foreach(deb ${package} ${signed_package})
      execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${SCRATCH}/lintian-tmp ${LINTIAN}
                              --fail-on error --tag-display-limit 0 ${deb}
                      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        fail("lintian reports errors in ${deb}:\n${out}")
      elseif(out)
        message(STATUS "lintian, ${deb}:\n${out}")
      endif()
    endforeach()
  else()
    message(STATUS "lintian not installed: the .deb is not checked with it")
  endif()
endif()

if(NOT failed)
  file(REMOVE_RECURSE ${SCRATCH})
endif()
