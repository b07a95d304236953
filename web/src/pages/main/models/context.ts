// What the Models page hands to each of its dialogs.
import type { SaveStatus } from "../../../controls";
import type { PageProps } from "../shell/types";
import type { LocalModels } from "./useLocalModels";

export interface ModelsContext extends PageProps {
  local: LocalModels;
  saveStatus(status: SaveStatus): void;
  // Saves a chosen recogniser, then unloads or warms the on-device model.
  chooseRecogniser(provider: string, model?: string): Promise<void>;
  signedIn: boolean;
}
