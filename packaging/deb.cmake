# Builds the Debian package from the install rules with dpkg-deb, so that
# the same sources make the same bytes: every date is SOURCE_DATE_EPOCH
# (where the caller sets none, the last commit's date, or the changelog's
# where there is no git), every mode is set here rather than by the umask,
# and files belong to root.
# usage: cmake -DSOURCE_DIR=... -DBUILD_DIR=... -DNAME=... -DVERSION=...
#        -DMAINTAINER=... -DSUMMARY=... -DSTRIP=... -DOUTPUT=... -P deb.cmake

if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
	execute_process(COMMAND git -C "${SOURCE_DIR}" log -1 --format=%ct -- .
		OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
		RESULT_VARIABLE git_failed ERROR_QUIET)
	if(git_failed OR NOT epoch MATCHES "^[0-9]+$")
		file(STRINGS "${SOURCE_DIR}/packaging/changelog.in" trailer
			REGEX "^ -- " LIMIT_COUNT 1)
		string(REGEX REPLACE "^ -- .*  " "" date "${trailer}")
		execute_process(COMMAND date -u -d "${date}" +%s
			OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
			COMMAND_ERROR_IS_FATAL ANY)
	endif()
	set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()

set(root "${BUILD_DIR}/deb-root")
file(REMOVE_RECURSE "${root}")
set(ENV{DESTDIR} "${root}")
foreach(component IN ITEMS Unspecified debian)
	execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix /usr
		--component ${component}
		OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# GNU strip, as Debian strips (the compiler banner in .comment goes too):
# llvm-strip refuses static glibc programs, and cmake --install
# --strip would carry on unstripped.
file(GLOB programs "${root}/usr/bin/*")
execute_process(COMMAND "${STRIP}" --strip-all --remove-section=.comment ${programs}
	COMMAND_ERROR_IS_FATAL ANY)

set(rwxr_xr_x OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
	WORLD_EXECUTE)
set(rw_r_r OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
list(SORT files)
set(md5sums "")
set(installed_kib 0)
foreach(file IN LISTS files)
	file(MD5 "${root}/${file}" md5)
	string(APPEND md5sums "${md5}  ${file}\n")
	file(SIZE "${root}/${file}" bytes)
	math(EXPR installed_kib "${installed_kib} + (${bytes} + 1023) / 1024")
endforeach()

file(READ "${SOURCE_DIR}/packaging/description" description)
file(MAKE_DIRECTORY "${root}/DEBIAN")
file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")
file(WRITE "${root}/DEBIAN/control" "\
Package: ${NAME}
Version: ${VERSION}
Architecture: amd64
Maintainer: ${MAINTAINER}
Installed-Size: ${installed_kib}
Section: utils
Priority: optional
Description: ${SUMMARY}
${description}")
file(CHMOD "${root}/DEBIAN/md5sums" "${root}/DEBIAN/control" PERMISSIONS ${rw_r_r})
file(GLOB_RECURSE dirs LIST_DIRECTORIES true "${root}/*")
foreach(dir IN LISTS dirs ITEMS "${root}")
	if(IS_DIRECTORY "${dir}")
		file(CHMOD "${dir}" PERMISSIONS ${rwxr_xr_x})
	endif()
endforeach()

# dpkg-deb only clamps later times to SOURCE_DATE_EPOCH; earlier ones, such
# as a source file's, would pass through.
execute_process(COMMAND find "${root}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
	COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${OUTPUT}"
	OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Built ${OUTPUT}")
