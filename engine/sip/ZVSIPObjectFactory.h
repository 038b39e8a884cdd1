// The concrete maker and destroyer behind ZVCreateObject / ZVDestroyObject.
#pragma once

void* CreateObjectByType(int type);
void DestroyObjectByType(int type, void* object);
