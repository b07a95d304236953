import { startPage } from "../../runtime/page";
import { MainApp } from "./MainApp";
import "./main.css";

startPage("main", <MainApp />);
