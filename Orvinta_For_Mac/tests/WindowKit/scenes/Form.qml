import QtQuick
import Orvinta.Kit

VaskForm {
    sectionSpacing: 8

    VaskSection {
        objectName: "form-first"
        header: "标题"
        Text { text: "行" }
    }
    VaskSection {
        objectName: "form-second"
        Text { text: "行" }
    }
}
