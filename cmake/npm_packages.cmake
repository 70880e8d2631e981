# ostrel_npm_packages(SOURCE DESTINATION WHAT STAMP_VAR [ADVICE])
#
# Installs at build time, with `npm ci` into DESTINATION, the npm packages
# that SOURCE's package.json and committed package-lock.json name, so that
# tests need no network; sets STAMP_VAR to the file that says they are in
# place, for the commands that use them to depend on. WHAT names the user
# of the packages in messages; ADVICE is added to the one for a machine
# without Node.js or npm.
function(ostrel_npm_packages source destination what stamp_var)
  find_program(OSTREL_NODE node)
  find_program(OSTREL_NPM npm)
  if(NOT OSTREL_NODE OR NOT OSTREL_NPM)
    message(FATAL_ERROR
      "The npm packages of ${what} are installed with Node.js and npm, which this machine lacks: run "
      "scripts/bootstrap (it installs them from Debian's packages)${ARGV4}.")
  endif()
  set(stamp ${destination}/node_modules/.package-lock.json)
  file(MAKE_DIRECTORY ${destination})
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E copy ${source}/package.json ${source}/package-lock.json ${destination}
    # Browsers come from Debian: the browser driver downloads none.
    COMMAND ${CMAKE_COMMAND} -E env PUPPETEER_SKIP_DOWNLOAD=1
            ${OSTREL_NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${destination}
    DEPENDS ${source}/package.json ${source}/package-lock.json
    COMMENT "Installing the npm packages of ${what} from the lock file")
  set(${stamp_var} ${stamp} PARENT_SCOPE)
endfunction()
