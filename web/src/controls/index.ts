import "./controls.css";
export { Select, type SelectProps } from "./Select";
export type { SelectOption, SelectGroup, SelectItem } from "./selectLogic";
export { Toggle } from "./Toggle";
export { Segmented, type Segment } from "./Segmented";
export { SaveStatusPill, type SaveStatus } from "./SaveStatusPill";
export { Toast } from "./Toast";
export { ConfirmDialog } from "./ConfirmDialog";
export { useArmedConfirm, type ArmedConfirm } from "./useArmedConfirm";
