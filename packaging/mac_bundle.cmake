# The macOS application bundle and its disk image (`cpack -G DragNDrop` in the build folder):
# Info.plist from the one version and identifier, the icon made from the SVG at build time, the
# application's library in Contents/Frameworks (mac_bundle_layout.cmake), an install step that
# copies Qt into the bundle and signs it again.
#
# Included from entry/CMakeLists.txt, where the executable's target lives: a custom command and
# a source file property reach only targets of the directory that sets them.
#
# The architectures follow CMAKE_OSX_ARCHITECTURES. A universal bundle ("arm64;x86_64") needs
# every dependency universal as well; Homebrew's bottles are built for one architecture only,
# so a build on Homebrew is for the machine's own architecture.
#
# LSMinimumSystemVersion is CMAKE_OSX_DEPLOYMENT_TARGET. Homebrew builds its bottles for the
# macOS they are poured on, so a bundle that carries them runs on that macOS and later only;
# the macOS workflow sets the target to the runner's version and checks every binary inside
# against it (packaging/check-bundle.sh).

set(packaging_source ${CMAKE_CURRENT_LIST_DIR})
set(packaging_binary ${PROJECT_BINARY_DIR}/packaging)

include(${packaging_source}/mac_bundle_layout.cmake)
kesto_bundle_layout(kesto-signer kesto-signer-app)

set(bundle_plist ${packaging_binary}/Info.plist)
configure_file(${packaging_source}/Info.plist.in ${bundle_plist} @ONLY)

find_program(KESTO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KESTO_ICONUTIL iconutil REQUIRED)
set(bundle_icon ${packaging_binary}/kesto-signer.icns)
add_custom_command(
    OUTPUT ${bundle_icon}
    COMMAND ${CMAKE_COMMAND} -E env RSVG_CONVERT=${KESTO_RSVG_CONVERT} ICONUTIL=${KESTO_ICONUTIL}
            bash ${packaging_source}/make-icns.sh ${PROJECT_SOURCE_DIR}/ui/resources/kesto.svg
            ${bundle_icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/ui/resources/kesto.svg ${packaging_source}/make-icns.sh
    VERBATIM)
target_sources(kesto-signer PRIVATE ${bundle_icon})
set_source_files_properties(${bundle_icon} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)

set_target_properties(kesto-signer PROPERTIES
    MACOSX_BUNDLE ON
    MACOSX_BUNDLE_INFO_PLIST ${bundle_plist})

# macdeployqt sits beside qmake.
get_target_property(qmake_location Qt6::qmake IMPORTED_LOCATION)
get_filename_component(qt_bin_dir "${qmake_location}" DIRECTORY)
find_program(KESTO_MACDEPLOYQT macdeployqt HINTS ${qt_bin_dir} REQUIRED)

# Release signing: a "Developer ID Application" identity in the keychain. Without one the
# bundle is signed ad hoc, which an Apple Silicon Mac needs to run it at all, and nothing else.
set(KESTO_CODESIGN_IDENTITY "" CACHE STRING
    "Code signing identity of the release bundle; empty: ad-hoc signature only")
set(bundle_entitlements ${packaging_source}/kesto-signer.entitlements)

install(TARGETS kesto-signer BUNDLE DESTINATION .)
# After the bundle, whose copy from the build tree still carries the build's run paths: this one
# has them replaced by the install run path.
install(TARGETS kesto-signer-app LIBRARY DESTINATION kesto-signer.app/Contents/Frameworks)
install(CODE "
    set(app \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/kesto-signer.app\")
    set(identity \"${KESTO_CODESIGN_IDENTITY}\")
    if(identity)
        # Qt's frameworks and plug-ins first, then the bundle itself with the hardened runtime
        # and its entitlements: the vendor's CSP is signed by another team, which library
        # validation would refuse to load.
        execute_process(
            COMMAND \"${KESTO_MACDEPLOYQT}\" \"\${app}\" -always-overwrite -hardened-runtime
                    -timestamp \"-codesign=\${identity}\"
            COMMAND_ERROR_IS_FATAL ANY)
        execute_process(
            COMMAND codesign --force --options runtime --timestamp
                    --entitlements \"${bundle_entitlements}\" --sign \"\${identity}\" \"\${app}\"
            COMMAND_ERROR_IS_FATAL ANY)
    else()
        message(STATUS \"No KESTO_CODESIGN_IDENTITY: release signing skipped, signed ad hoc\")
        execute_process(
            COMMAND \"${KESTO_MACDEPLOYQT}\" \"\${app}\" -always-overwrite
            COMMAND_ERROR_IS_FATAL ANY)
        # macdeployqt rewrites the binaries' load commands, which breaks their signatures.
        execute_process(
            COMMAND codesign --force --deep --sign - \"\${app}\"
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
    execute_process(
        COMMAND codesign --verify --deep --strict \"\${app}\"
        COMMAND_ERROR_IS_FATAL ANY)
")

set(CPACK_GENERATOR DragNDrop)
set(CPACK_PACKAGE_NAME kesto-signer)
set(CPACK_PACKAGE_VENDOR KESTO)
string(REPLACE ";" "-" bundle_architectures "${CMAKE_OSX_ARCHITECTURES}")
if(NOT bundle_architectures)
    set(bundle_architectures ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME "kesto-signer-${PROJECT_VERSION}-macos-${bundle_architectures}")
set(CPACK_DMG_VOLUME_NAME "KESTO Signer")
set(CPACK_DMG_FORMAT UDZO)
include(CPack)
