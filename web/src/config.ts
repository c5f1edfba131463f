// Values fixed when the program is built; the program's own build settings
// are their only source (see vite.config.ts).

/** The application's version, the same text the program reports. */
export const APP_VERSION: string = __QD_VERSION__;

/** The two debug codes; set_debug_key in the program checks the same two. */
export const DEBUG_CODE_ARCHITECTURE: string = __QD_DEBUG_CODE_ARCHITECTURE__;
export const DEBUG_CODE_BOOKS: string = __QD_DEBUG_CODE_BOOKS__;

/**
 * The usage-statistics container and the tag-manager host (https origin).
 * Empty container: the page loads no outside script; its events still
 * collect in `dataLayer`. The program's security policy admits the host only
 * when a container is named.
 */
export const TAG_MANAGER_CONTAINER: string = __QD_TAG_MANAGER_CONTAINER__;
export const TAG_MANAGER_HOST: string = __QD_TAG_MANAGER_HOST__;
