# The macOS application bundle: Info.plist from the one version and identifier, the icon made
# from the SVG at build time, and an install step that copies Qt into the bundle.
#
# The architectures follow CMAKE_OSX_ARCHITECTURES. A universal bundle ("arm64;x86_64") needs
# every dependency universal as well; Homebrew's bottles are built for one architecture only,
# so a build on Homebrew is for the machine's own architecture.

set(bundle_plist ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
configure_file(Info.plist.in ${bundle_plist} @ONLY)

find_program(KESTO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KESTO_ICONUTIL iconutil REQUIRED)
set(bundle_icon ${CMAKE_CURRENT_BINARY_DIR}/kesto-signer.icns)
add_custom_command(
    OUTPUT ${bundle_icon}
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/make-icns.sh
            ${PROJECT_SOURCE_DIR}/ui/resources/kesto.svg ${bundle_icon}
    DEPENDS ${PROJECT_SOURCE_DIR}/ui/resources/kesto.svg ${CMAKE_CURRENT_SOURCE_DIR}/make-icns.sh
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

install(TARGETS kesto-signer BUNDLE DESTINATION .)
install(CODE "
    execute_process(
        COMMAND \"${KESTO_MACDEPLOYQT}\" \"\${CMAKE_INSTALL_PREFIX}/kesto-signer.app\" -always-overwrite
        COMMAND_ERROR_IS_FATAL ANY)
")
