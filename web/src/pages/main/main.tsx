import { startPage } from "../../runtime/page";
import { awaitBackend, MainApp } from "./MainApp";
import "./main.css";

startPage("main", <MainApp />);
void awaitBackend();
