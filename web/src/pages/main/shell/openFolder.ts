import { t } from "../../../runtime/i18n";
import { errorText, invoke, type CommandName } from "../../../runtime/ipc";

// Opens one of the application's folders with the desktop's file manager. A
// folder that does not open (no file manager, say) is told in the window's
// toast with the back end's reason, which names the folder's path.
export async function openFolder(command: CommandName, args: Record<string, unknown> | undefined, toast: (message: string) => void): Promise<void> {
  try {
    await invoke(command, args ?? {});
  } catch (e) {
    const reason = errorText(e);
    console.error(`[Folder] ${command} failed:`, reason);
    toast(reason || t("common.openFolderFailed"));
  }
}
