/// <reference types="vite/client" />

declare const __QD_VERSION__: string;
declare const __QD_DEBUG_CODE_ARCHITECTURE__: string;
declare const __QD_DEBUG_CODE_BOOKS__: string;
declare const __QD_TAG_MANAGER_CONTAINER__: string;
declare const __QD_TAG_MANAGER_HOST__: string;
