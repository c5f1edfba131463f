// Placeholder until the automatic update check lands: App calls it once with
// the action that opens the update dialog.
export function useUpdateNotice(_openDialog: () => void): void {}
